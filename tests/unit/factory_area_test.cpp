#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "factory_fixture.h"
#include "ksv_common/command.h"
#include "ksv_factory/factory.h"

namespace {

constexpr std::uint32_t AREA_START = 8192;
constexpr std::uint32_t HALF = 16384;
constexpr std::uint32_t DISK_BLOCKS = 128;  // 64 KiB

enum class change {
    none,
    trailer_byte,  // one byte of the trailer differs
    checksum,      // header and trailer carry a wrong checksum
    marker,        // header and trailer lack the marker
    garbage,       // the half holds random bytes instead
};

struct placement {
    int copy;
    std::uint32_t seq;
    const char *archive;
    change what;
    std::uint32_t cut;  // only the first `cut` bytes reach the device; 0: all of them
};

struct selection_case {
    const char *what;
    std::vector<placement> writes;  // in the order they reach the device
    unsigned pp_ok;
    std::uint8_t current_pp;
    std::uint32_t seq_num;
    const char *newest;  // archive of the selected copy, or null for none
};

const selection_case selection_cases[] = {
    {"empty area", {}, 0, 255, 77, nullptr},
    {"copy 0 only", {{0, 4, "archive.tar", change::none, 0}}, 1, 0, 4, "archive.tar"},
    {"copy 1 only", {{1, 9, "archive_big.tar", change::none, 0}}, 2, 1, 9, "archive_big.tar"},
    {"both, copy 1 newer",
     {{0, 7, "archive.tar", change::none, 0}, {1, 8, "archive_big.tar", change::none, 0}},
     3, 1, 8, "archive_big.tar"},
    {"both, copy 0 newer",
     {{0, 8, "archive.tar", change::none, 0}, {1, 7, "archive_big.tar", change::none, 0}},
     3, 0, 8, "archive.tar"},
    {"equal numbers",
     {{0, 5, "archive.tar", change::none, 0}, {1, 5, "archive_big.tar", change::none, 0}},
     3, 0, 5, "archive.tar"},
    {"difference exactly the wrap limit",
     {{0, 0xFFFFFFF0, "archive.tar", change::none, 0}, {1, 0, "archive_big.tar", change::none, 0}},
     3, 0, 0xFFFFFFF0, "archive.tar"},
    {"wrapped by one more",
     {{0, 0xFFFFFFF1, "archive.tar", change::none, 0}, {1, 0, "archive_big.tar", change::none, 0}},
     3, 1, 0, "archive_big.tar"},
    {"wrapped to 2",
     {{0, 0xFFFFFFFF, "archive.tar", change::none, 0}, {1, 2, "archive_big.tar", change::none, 0}},
     3, 1, 2, "archive_big.tar"},
    {"newer copy with a trailer one byte off",
     {{0, 7, "archive.tar", change::none, 0}, {1, 8, "archive_big.tar", change::trailer_byte, 0}},
     1, 0, 7, "archive.tar"},
    {"new header over an old copy of the same size, cut before its trailer",
     {{0, 7, "archive.tar", change::none, 0},
      {1, 6, "archive.tar", change::none, 0},
      {1, 8, "archive.tar", change::none, 4096}},
     1, 0, 7, "archive.tar"},
    {"new header over an old copy of another size, cut before its trailer",
     {{0, 7, "archive.tar", change::none, 0},
      {1, 6, "archive.tar", change::none, 0},
      {1, 8, "archive_big.tar", change::none, 9216}},
     1, 0, 7, "archive.tar"},
    {"smaller new header over an old copy, cut before its trailer",
     {{0, 7, "archive.tar", change::none, 0},
      {1, 6, "archive_big.tar", change::none, 0},
      {1, 8, "archive.tar", change::none, 4096}},
     1, 0, 7, "archive.tar"},
    {"new copy cut after its trailer, before the zero bytes",
     {{0, 7, "archive.tar", change::none, 0}, {1, 8, "archive.tar", change::none, 9216}},
     3, 1, 8, "archive.tar"},
    {"wrong checksum does not matter",
     {{0, 7, "archive.tar", change::none, 0}, {1, 8, "archive_big.tar", change::checksum, 0}},
     3, 1, 8, "archive_big.tar"},
    {"missing marker does not matter",
     {{0, 7, "archive.tar", change::none, 0}, {1, 8, "archive_big.tar", change::marker, 0}},
     3, 1, 8, "archive_big.tar"},
    {"garbage in copy 0",
     {{0, 0, nullptr, change::garbage, 0}, {1, 3, "archive.tar", change::none, 0}},
     2, 1, 3, "archive.tar"},
    {"garbage in copy 1",
     {{0, 3, "archive.tar", change::none, 0}, {1, 0, nullptr, change::garbage, 0}},
     1, 0, 3, "archive.tar"},
};

class FactorySelection : public FactoryCopyTools {
protected:
    void SetUp() override
    {
        FactoryCopyTools::SetUp();
        disk = (dir / "disk.img").string();
        ASSERT_EQ(run(format_text("dd if=/dev/zero of=%s bs=512 count=%u 2>/dev/null",
                                  shell_word(disk).c_str(), DISK_BLOCKS)),
                  0);
        factory_store = factory_state{};
        factory_store.gfactory_start = AREA_START;
        factory_store.gfactory_size = factory_store.gfactory_block_size = HALF;
    }

    // Writes one copy the way the flush does: dd into the half, past the rest untouched.
    void place(const placement &p)
    {
        std::string image;
        if (p.what == change::garbage) {
            for (std::uint32_t i = 0; i < HALF; ++i)
                image += static_cast<char>((i * 2654435761u) >> 13);
        } else {
            image = copy_image(p.seq, p.archive);
            const std::size_t tarsize = image.size() - FACTORY_COPY_OVERHEAD;
            if (p.what == change::trailer_byte)
                image[tarsize + 300] ^= 0x01;
            for (const std::size_t at : {std::size_t{0}, tarsize}) {
                if (p.what == change::checksum)
                    image[at + 149] ^= 0x07;
                if (p.what == change::marker)
                    image.replace(at + 508, 4, 4, '\0');
            }
        }
        if (p.cut)
            image.resize(p.cut);
        write_file(dir / "copy.bin", image);
        const factory_blocks b = factory_copy_blocks(AREA_START, HALF, p.copy, 512);
        ASSERT_EQ(run(format_text("dd if=%s of=%s bs=%u count=%u seek=%u conv=notrunc 2>/dev/null",
                                  q(dir / "copy.bin").c_str(), shell_word(disk).c_str(), b.bs,
                                  b.count, b.first)),
                  0);
    }

    std::string disk;
};

TEST_F(FactorySelection, NewestValidCopy)
{
    for (const auto &c : selection_cases) {
        TearDown();  // a fresh disk for every case
        SetUp();
        for (const auto &p : c.writes)
            place(p);
        factory_store.seq_num = 77;  // a selection without a valid copy keeps these
        factory_store.tarsize = 99;
        testing::internal::CaptureStdout();
        EXPECT_EQ(factory_find_latest_update(disk.c_str()), 0);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(factory_store.pp_ok, c.pp_ok) << c.what;
        EXPECT_EQ(factory_store.current_pp, c.current_pp) << c.what;
        EXPECT_EQ(factory_store.seq_num, c.seq_num) << c.what;
        const std::uint32_t tarsize =
            c.newest ? static_cast<std::uint32_t>(read_file(dir / c.newest).size()) : 99;
        EXPECT_EQ(factory_store.tarsize, tarsize) << c.what;
        EXPECT_NE(console.find(format_text("pp_ok = %x current_pp = %d seq_num = %d tarsize=%u\n",
                                           c.pp_ok, c.current_pp, static_cast<int>(c.seq_num),
                                           tarsize)),
                  std::string::npos)
            << c.what << "\n" << console;
    }
}

TEST_F(FactorySelection, UnreadableTrailerMakesTheCopyInvalid)
{
    // A header that passes the name test but places its trailer past the end of the device.
    std::string image = copy_image(5);
    factory_header h;
    std::copy(image.begin(), image.begin() + 512, h.begin());
    factory_stamp_header(h, 5, DISK_BLOCKS * 512);
    image.replace(0, 512, std::string(h.begin(), h.end()));
    write_file(dir / "copy.bin", image);
    ASSERT_EQ(run(format_text("dd if=%s of=%s bs=512 seek=%u conv=notrunc 2>/dev/null",
                              q(dir / "copy.bin").c_str(), shell_word(disk).c_str(),
                              AREA_START / 512)),
              0);
    testing::internal::CaptureStdout();
    factory_find_latest_update(disk.c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(factory_store.pp_ok, 0u);
    EXPECT_EQ(factory_store.current_pp, 255);
}

TEST_F(FactoryCopyTools, BuildHeaderTurnsAnArchiveIntoACopy)
{
    // The example of a 10240-byte archive and sequence number 7 before the flush.
    std::string archive = read_file(dir / "archive.tar");
    ASSERT_LE(archive.size(), 10240u);
    archive.resize(10240, '\0');
    const std::string path = (dir / "factory.tar").string();
    write_file(path, archive);
    factory_store = factory_state{};
    factory_store.seq_num = 7;

    testing::internal::CaptureStdout();
    EXPECT_EQ(factory_build_header(path.c_str()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(factory_store.seq_num, 8u);

    const std::string copy = read_file(path);
    ASSERT_EQ(copy.size(), 11776u);
    factory_header h;
    std::copy(copy.begin(), copy.begin() + 512, h.begin());
    EXPECT_EQ(factory_get_le32(h, 500), 8u);
    EXPECT_EQ(factory_get_le32(h, 504), 10240u);
    EXPECT_EQ(copy.compare(508, 4, std::string("KSV\0", 4)), 0);
    EXPECT_EQ(copy.substr(10240, 512), copy.substr(0, 512)) << "trailer";
    EXPECT_EQ(copy.substr(10752), std::string(1024, '\0'));
    EXPECT_EQ(copy.substr(512, 10240 - 512), archive.substr(512, 10240 - 512));
    // Only the checksum and the store's own 12 bytes of the first block changed.
    for (std::size_t i = 0; i < 512; ++i) {
        if ((i >= 148 && i < 156) || i >= 500)
            continue;
        EXPECT_EQ(copy[i], archive[i]) << "byte " << i;
    }
    EXPECT_EQ(copy.compare(148, 8, format_text("%06o", factory_header_checksum(h)) + '\0' + ' '),
              0);

    // GNU tar reads the copy as the archive it was.
    EXPECT_EQ(run("tar -tf " + shell_word(path) + " >/dev/null"), 0);

    // The sequence number wraps at 2^32.
    write_file(path, archive);
    factory_store.seq_num = 0xFFFFFFFF;
    testing::internal::CaptureStdout();
    EXPECT_EQ(factory_build_header(path.c_str()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(factory_store.seq_num, 0u);
    std::copy_n(read_file(path).begin(), 512, h.begin());
    EXPECT_EQ(factory_get_le32(h, 500), 0u);
}

TEST_F(FactoryCopyTools, BuildHeaderFailsWithoutAnArchiveBlock)
{
    factory_store = factory_state{};
    factory_store.seq_num = 7;
    write_file(dir / "short.tar", std::string(100, 'x'));
    testing::internal::CaptureStdout();
    EXPECT_EQ(factory_build_header((dir / "short.tar").c_str()), -1);
    EXPECT_EQ(factory_build_header((dir / "missing.tar").c_str()), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(factory_store.seq_num, 7u);
    EXPECT_EQ(read_file(dir / "short.tar"), std::string(100, 'x'));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.tar"));
}

}  // namespace
