/*
 * Reads the parts of an image that a block map lists and compares their digests with the map's
 * checksums. For a plain image, the copy walk on the calling thread queues one job per checksummed
 * range for worker threads, or hashes the range itself when one thread is used. A compressed image
 * can only be read forward, so it is decompressed and hashed in one pass on the calling thread.
 * Walk and workers share a pool under one mutex, and its results are copied out after the workers
 * are joined.
 */
#include "fwinst_check/mapped.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fwinst_check/digest.h"
#include "ksv_common/unique_fd.h"

namespace {

// A range to hash: what bmaptool reads of it, and the checksum it compares.
struct hash_job {
    std::size_t range = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    std::string checksum;
};

std::string mismatch_text(const hash_job &job, const std::string &computed)
{
    // 128 characters hold the hex form of a 512-bit digest in full. A longer value is cut for
    // display only, since the comparison uses the whole string.
    return "blocks " + std::to_string(job.first) + "-" + std::to_string(job.last) + ": " +
           computed + ", the map says " + job.checksum.substr(0, 128);
}

// The results of the threads, and the jobs the copy walk hands them.
struct hash_pool {
    // Guards the fields below while workers run. Workers sleep on has_job, the walk on has_room.
    std::mutex lock;
    std::condition_variable has_job;
    std::condition_variable has_room;
    std::deque<hash_job> jobs;
    // Queue limit, set before a worker starts. It makes the walk wait instead of queuing the jobs
    // of a large map all at once.
    std::size_t room = 0;
    bool walked = false;  // no more jobs come
    bool stop = false;    // a read failed: the walk and the threads stop
    std::size_t verified = 0;
    std::size_t mismatched = 0;
    std::size_t first_range = SIZE_MAX;
    std::string first_mismatch;
    std::uint64_t bytes_read = 0;
    std::string error;
};

// Hashes one range of the plain image; false, with `error`, when it cannot be read whole.
bool hash_range(int fd, digest &hash, std::uint8_t *buffer, const hash_job &job, std::string &computed,
                std::string &error)
{
    // The caller must have started the digest, as hash_job_into does; this function only feeds and
    // finishes it.
    std::uint64_t at = job.offset;
    std::uint64_t left = job.bytes;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, IMAGE_READ_SIZE));
        // pread leaves the descriptor's position alone, so the workers can share one fd without a
        // lock. A range of 100 KiB is asked for as 64 KiB, then 36 KiB, and a short read just
        // moves `at` and `left` on.
        const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        // End of file with bytes still due is an error, because a digest over fewer bytes would
        // pass for a checksum mismatch.
        if (n <= 0) {
            error = n < 0 ? std::strerror(errno) : "the image ended while it was read";
            return false;
        }
        digest_update(hash, buffer, static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
    computed = digest_hex(hash);
    return true;
}

// Adds a finished range to the totals. Workers finish in no fixed order, so the text kept is that
// of the lowest range number: if range 7 is recorded before range 3, range 3 replaces it.
void record(hash_pool &pool, const hash_job &job, const std::string &computed)
{
    const std::lock_guard guard(pool.lock);
    pool.bytes_read += job.bytes;
    if (computed == job.checksum) {
        ++pool.verified;
        return;
    }
    ++pool.mismatched;
    if (job.range < pool.first_range) {
        pool.first_range = job.range;
        pool.first_mismatch = mismatch_text(job, computed);
    }
}

// Keeps the first error and stops the pool. Both conditions are woken for all waiters, because a
// sleeper that misses `stop` would make the join hang.
void fail(hash_pool &pool, std::string error)
{
    const std::lock_guard guard(pool.lock);
    if (pool.error.empty())
        pool.error = std::move(error);
    pool.stop = true;
    pool.has_room.notify_all();
    pool.has_job.notify_all();
}

// Hashes one range and records what it found; false, with the pool stopped, on a fault.
bool hash_job_into(hash_pool &pool, int fd, digest &hash, const std::string &algorithm,
                   std::uint8_t *buffer, const hash_job &job)
{
    std::string computed;
    std::string error;
    // Restarted for each job, so one digest object serves many ranges without mixing their bytes.
    if (!digest_start(hash)) {
        fail(pool, "cannot start a " + algorithm + " digest");
        return false;
    }
    if (!hash_range(fd, hash, buffer, job, computed, error)) {
        fail(pool, error);
        return false;
    }
    record(pool, job, computed);
    return true;
}

// Takes jobs until the pool stops or the walk has ended and the queue is empty. Buffer and digest
// belong to the thread, so reading and hashing run without the lock.
void hash_jobs(hash_pool &pool, int fd, const std::string &algorithm)
{
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(IMAGE_READ_SIZE);
    digest hash = digest_new(algorithm);
    for (;;) {
        hash_job job;
        {
            std::unique_lock guard(pool.lock);
            pool.has_job.wait(guard, [&] { return pool.stop || pool.walked || !pool.jobs.empty(); });
            // With no stop, an empty queue here means the walk has ended. Jobs still queued at
            // that point are hashed first; after a stop they are dropped.
            if (pool.stop || pool.jobs.empty())
                return;
            job = std::move(pool.jobs.front());
            pool.jobs.pop_front();
            pool.has_room.notify_one();
        }
        if (!hash_job_into(pool, fd, hash, algorithm, buffer.get(), job))
            return;
    }
}

range_check verify_plain(const char *image, const bmap_info &bmap, std::uint64_t image_bytes)
{
    range_check check;
    const unique_fd fd(::open(image, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        check.error = std::strerror(errno);
        return check;
    }
    check.opened = true;
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    hash_pool pool;
    // Without a checksum type nothing is hashed, so the walk only counts ranges and needs no
    // workers.
    const unsigned threads = bmap.checksum_type.empty() ? 1 : hash_threads();
    // With 4 threads, at most 16 ranges wait in the queue.
    pool.room = 4 * std::size_t{threads};
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    if (threads > 1) {
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back([&pool, &fd, &bmap] { hash_jobs(pool, fd.get(), bmap.checksum_type); });
    }
    // One thread: the walk hashes each range itself.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(threads > 1 ? 0 : IMAGE_READ_SIZE);
    digest hash = digest_new(bmap.checksum_type);

    check.copy = bmap_copy(bmap, image_bytes, [&](const bmap_write &write) {
        if (bmap.checksum_type.empty() || write.checksum.empty()) {
            ++check.without_checksum;
            return true;
        }
        // The job owns a copy of the checksum, so it does not depend on `write` once the callback
        // has returned.
        hash_job job{write.range, write.first, write.last, write.offset, write.bytes,
                     std::string(write.checksum)};
        if (threads == 1)
            return hash_job_into(pool, fd.get(), hash, bmap.checksum_type, buffer.get(), job);
        std::unique_lock guard(pool.lock);
        pool.has_room.wait(guard, [&] { return pool.stop || pool.jobs.size() < pool.room; });
        if (pool.stop)
            return false;
        pool.jobs.push_back(std::move(job));
        pool.has_job.notify_one();
        return true;
    });
    {
        // Needed after a stopped walk as well as a complete one, since idle workers leave only on
        // `walked` or `stop`.
        const std::lock_guard guard(pool.lock);
        pool.walked = true;
        pool.has_job.notify_all();
    }
    workers.clear();  // joins: the jobs left are hashed first

    check.error = pool.error;
    check.verified = pool.verified;
    check.mismatched = pool.mismatched;
    check.first_mismatch = pool.first_mismatch;
    check.bytes_read = pool.bytes_read;
    return check;
}

// Reads `want` bytes of the stream, handing each piece to `use`; the bytes read (fewer only at
// its end).
template <typename Use>
std::uint64_t stream_bytes(image_stream &stream, std::uint8_t *buffer, std::uint64_t want, Use use)
{
    std::uint64_t got = 0;
    while (got < want) {
        const std::size_t n = image_stream_read(
            stream, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(want - got, IMAGE_READ_SIZE)));
        if (n == 0)
            break;
        use(buffer, n);
        got += n;
    }
    return got;
}

// A compressed image, read forward as bmaptool reads the decompressor's output: its seek reads
// and drops the bytes up to the next range.
range_check verify_stream(const char *image, const image_form &form, const bmap_info &bmap,
                          std::uint64_t image_bytes)
{
    range_check check;
    const unique_image_stream stream = image_stream_open(image, form, check.error);
    if (!stream)
        return check;
    check.opened = true;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(IMAGE_READ_SIZE);
    digest hash = digest_new(bmap.checksum_type);
    auto drop = [](const std::uint8_t *, std::size_t) {};
    std::uint64_t at = 0;

    // The walk stops before a range that lies behind the last read.
    check.copy = bmap_copy(bmap, image_bytes, [&](const bmap_write &write) {
        // The unsigned subtraction relies on ranges in ascending order, which the last argument of
        // bmap_copy asks for. With `at` 4096 and the next range at 12288, 8192 bytes are dropped.
        // If the stream ends here, the read below comes up short and reports it.
        at += stream_bytes(*stream, buffer.get(), write.offset - at, drop);
        // A range without a checksum is still read, to keep `at` in step with the stream, but is
        // neither hashed nor counted in bytes_read.
        const bool compare = !bmap.checksum_type.empty() && !write.checksum.empty();
        if (!compare)
            ++check.without_checksum;
        else if (!digest_start(hash)) {
            check.error = "cannot start a " + bmap.checksum_type + " digest";
            return false;
        }
        const std::uint64_t got = stream_bytes(*stream, buffer.get(), write.bytes,
                                               [&](const std::uint8_t *data, std::size_t n) {
                                                   if (compare)
                                                       digest_update(hash, data, n);
                                               });
        at += got;
        if (got < write.bytes) {
            check.error = "the decompressed image ended while it was read";
            return false;
        }
        if (!compare)
            return true;
        check.bytes_read += got;
        const hash_job job{write.range, write.first, write.last, write.offset, write.bytes,
                           std::string(write.checksum)};
        if (const std::string computed = digest_hex(hash); computed == job.checksum)
            ++check.verified;
        else if (check.mismatched++ == 0)
            check.first_mismatch = mismatch_text(job, computed);
        return true;
    }, true);
    return check;
}

}  // namespace

// Counts the CPUs in the process's affinity mask, not those of the machine: a process bound to 2
// CPUs gets 2 threads, one with 16 gets MAX_HASH_THREADS. If the mask cannot be read, 1 is used.
unsigned hash_threads()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return std::clamp<unsigned>(static_cast<unsigned>(usable), 1, MAX_HASH_THREADS);
}

// Decompresses the whole image only to count its bytes. A read of 0 ends the loop at the proper
// end and at a fault alike, so `fault` is what tells them apart.
stream_size measure_stream(const char *image, const image_form &form)
{
    stream_size size;
    const unique_image_stream stream = image_stream_open(image, form, size.error);
    if (!stream)
        return size;
    size.opened = true;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(IMAGE_READ_SIZE);
    while (const std::size_t n = image_stream_read(*stream, buffer.get(), IMAGE_READ_SIZE))
        size.bytes += n;
    size.fault = image_stream_fault(*stream);
    return size;
}

range_check verify_mapped_ranges(const char *image, const image_form &form, const bmap_info &bmap,
                                 std::uint64_t image_bytes)
{
    if (form.compression != image_compression::none)
        return verify_stream(image, form, bmap, image_bytes);
    return verify_plain(image, bmap, image_bytes);
}
