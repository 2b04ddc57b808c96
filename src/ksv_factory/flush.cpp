// Factory flush: archives the factory directory and writes it into the other copy.
#include <sys/stat.h>

#include <array>
#include <cstdio>

#include "ksv_common/command.h"
#include "ksv_common/fileio.h"
#include "ksv_common/log.h"
#include "ksv_common/wp.h"
#include "ksv_factory/factory.h"

// Turns a tar archive into a copy image and writes it into the half that does not hold the newest
// data. Both flush functions place their archive at FACTORY_ARCHIVE and pass it to write_copy,
// which has it stamped, checks its size, switches halves and writes it with write protection
// lifted where needed. The sequence number and current_pp in factory_store advance before the
// device is written, so after a failure only copy_written tells whether the copy arrived.
int factory_build_header(const char *path)
{
    factory_header header;
    if (ksv_file_to_ptr(path, 0, header.data(), FACTORY_HEADER_SIZE) < 0)
        return -1;
    std::uint64_t size = 0;
    if (ksv_get_size_of_file(path, &size) < 0)
        return -1;
    // Taken before the file grows: this is the archive's own length, which becomes both the
    // tarsize field and the trailer's position.
    const auto archive_size = static_cast<std::uint32_t>(size);

    ++factory_store.seq_num;
    factory_stamp_header(header, factory_store.seq_num, archive_size);
    KSV_LOG(LOG_DEBUG, "header (%d bytes) %d\n", static_cast<int>(FACTORY_HEADER_SIZE),
            static_cast<int>(archive_size));
    KSV_LOG(LOG_DEBUG, "%s \n", reinterpret_cast<const char *>(FACTORY_COPY_MARKER.data()));

    static constexpr std::array<std::uint8_t, FACTORY_TAIL_ZEROS> zeros{};
    // The stamped header replaces the first block and is repeated after the archive. For 10240
    // archive bytes the trailer lies at 10240 and the zeros at 10752, which makes an image of
    // 11776 bytes.
    if (ksv_ptr_to_file(path, 0, header.data(), FACTORY_HEADER_SIZE) < 0 ||
        ksv_ptr_to_file(path, archive_size, header.data(), FACTORY_HEADER_SIZE) < 0 ||
        ksv_ptr_to_file(path, archive_size + FACTORY_HEADER_SIZE, zeros.data(), zeros.size()) < 0)
        return -1;
    return 0;
}

namespace {

// Removes the archive a copy is made from, before it is made anew.
void remove_archive()
{
    if (ksv_path_exists(FACTORY_ARCHIVE))
        KSV_COMMAND(format_text("rm -rf %s", FACTORY_ARCHIVE), 1);
}

// Writes the archive at FACTORY_ARCHIVE as a new copy into the other half; a start or size
// of 0 takes the area that factory_init located.
int write_copy(std::uint32_t start, std::uint32_t size, ksvimgdesc *pksvimg)
{
    if (start == 0 || size == 0) {
        start = factory_store.gfactory_start;
        size = factory_store.gfactory_size;
    }
    const char *device = factory_device(pksvimg);
    // Cleared before the first step that can fail, so an early return cannot leave the previous
    // flush's success standing.
    factory_store.copy_written = false;
    KSV_LOG(LOG_DEBUG, "*****************\n");
    const int built = factory_build_header(FACTORY_ARCHIVE);
    KSV_LOG(LOG_DEBUG, "*****************\n");
    if (built < 0)
        return -1;

    std::uint64_t image_size = 0;
    if (ksv_get_size_of_file(FACTORY_ARCHIVE, &image_size) < 0)
        return -1;
    // Compared in 64 bits, before the size is narrowed; an image larger than one half would run
    // into the space beyond it.
    if (image_size > size) {
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("factory.tar(%d) large then default FACTORY_SIZE(%d)\n"),
                static_cast<int>(static_cast<std::uint32_t>(image_size)), static_cast<int>(size));
        return -1;
    }
    // From here tarsize is the size of the whole image, not of the archive as
    // factory_find_latest_update stores it; the overhead is subtracted again for the write
    // commands.
    factory_store.tarsize = static_cast<std::uint32_t>(image_size);
    KSV_LOG(LOG_LOG, "%s filesize:%llu bytes\r\n", FACTORY_ARCHIVE,
            static_cast<unsigned long long>(image_size));

    // Switches to the other half: 0 becomes 1 and 1 becomes 0. FACTORY_NO_COPY (255) gives 256 & 1
    // = 0, so the first copy goes into half 0.
    factory_store.current_pp = static_cast<std::uint8_t>((factory_store.current_pp + 1) & 1);
    KSV_LOG(LOG_INFO, "save to current_pp = %d seq_num = %d\n", factory_store.current_pp,
            static_cast<int>(factory_store.seq_num));

    // A failed query counts as not protected, and the write is then attempted without lifting
    // anything.
    int bootcode_wp = 0;
    if (get_bootcode_wp_status(WP_QUERY_REQUEST, &bootcode_wp) < 0) {
        std::printf("check write protect status fail\n");
        bootcode_wp = 0;
    }
    const bool guarded = pksvimg->flash_type == FLASH_TYPE_EMMC && bootcode_wp == 1;
    if (guarded &&
        emmc_user_wp_range(device, 0, FACTORY_WP_FIRST_SECTOR, FACTORY_WP_SECTORS) < 0) {
        std::printf("fail to disable write protect\n");
        return -1;
    }

    // With start 0x800000, size 0x400000, copy 1 and blocks of 0x80000 bytes, the half is 8 blocks
    // long and begins at block 24.
    const factory_blocks blocks =
        factory_copy_blocks(start, size, factory_store.current_pp, pksvimg->erase_size);
    // The archive is durable before its trailer is written: a cut leaves this copy invalid
    // or whole.
    int written = 0;
    for (const std::string &command :
         factory_write_commands(FACTORY_ARCHIVE, device, blocks,
                                factory_store.tarsize - FACTORY_COPY_OVERHEAD)) {
        written = KSV_COMMAND(command, 1);
        // Stopping here keeps the trailer off the device when the archive did not get there.
        if (written < 0) {
            KSV_LOG(LOG_DEBUG, "ksv_command fail\r\n");
            break;
        }
    }
    // Set before protection is restored: if only that step fails, the flush returns -1 although
    // the copy is whole.
    factory_store.copy_written = written == 0;
    // The protection comes back whether or not the copy went through.
    if (guarded && emmc_user_wp_range(device, 1, FACTORY_WP_FIRST_SECTOR, FACTORY_WP_SECTORS) < 0)
        return -1;
    return written < 0 ? -1 : 0;
}

}  // namespace

int factory_flush(std::uint32_t start, std::uint32_t size, ksvimgdesc *pksvimg)
{
    // factory_init must have set factory_dir; with an empty one this path would be /recovery at
    // the root. The subdirectory is deleted so that it does not end up in the copy.
    const std::string recovery = factory_store.factory_dir + "/recovery";
    std::printf("[Installer_D]: recovery path=[%s]\n", recovery.c_str());
    if (ksv_path_exists(recovery.c_str()))
        KSV_COMMAND(format_text("rm -rf %s", shell_word(recovery).c_str()), 1);

    factory_log_listing();

    remove_archive();
    // The archiver's own status decides; sync runs either way.
    const int archived = KSV_COMMAND(
        format_text("busybox tar cf %s %s", FACTORY_ARCHIVE,
                    shell_word(factory_store.factory_dir).c_str()),
        1);
    KSV_COMMAND(std::string("sync"), 1);
    if (archived < 0) {
        KSV_LOG(LOG_DEBUG, "ksv_command fail\r\n");
        return -1;
    }

    return write_copy(start, size, pksvimg);
}

// Works on a duplicate, because write_copy stamps and extends the file it is given; the kept
// archive stays unchanged and can be flushed again for the other half.
int factory_flush_archive(const char *archive, std::uint32_t start, std::uint32_t size,
                          ksvimgdesc *pksvimg)
{
    remove_archive();
    if (KSV_COMMAND(format_text("cp -f %s %s", shell_word(archive).c_str(), FACTORY_ARCHIVE), 1) <
        0) {
        KSV_LOG(LOG_DEBUG, "ksv_command fail\r\n");
        return -1;
    }
    return write_copy(start, size, pksvimg);
}
