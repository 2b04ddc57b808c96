// A temporary directory with factory data and its archive made by the real busybox tar.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ksv_common/command.h"
#include "ksv_factory/factory.h"

// Copies built from archives of the real busybox tar, moved with the real dd.
class FactoryCopyTools : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = std::filesystem::temp_directory_path() / "factory_format_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        const auto data = dir / "stage/tmp/factory";
        std::filesystem::create_directories(data / "calibration");
        std::filesystem::create_directories(data / "recovery");
        write_file(data / "mac.txt", "00:11:22:33:44:55\n");
        write_file(data / "edid_checksum.bin", std::string("\x12\x34\x00\xff", 4));
        write_file(data / "calibration/panel.bin", std::string(3000, '\x7e'));
        ASSERT_EQ(run("cd " + q(dir / "stage") + " && busybox tar cf ../archive.tar tmp/factory"),
                  0);
        write_file(data / "calibration/extra.bin", std::string(5000, '\x33'));
        ASSERT_EQ(
            run("cd " + q(dir / "stage") + " && busybox tar cf ../archive_big.tar tmp/factory"), 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    static void write_file(const std::filesystem::path &path, const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read_file(const std::filesystem::path &path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static std::string q(const std::filesystem::path &path) { return shell_word(path.string()); }
    static int run(const std::string &cmd) { return std::system(cmd.c_str()); }

    // The copy image of the busybox archive: stamped header, trailer, zero bytes.
    std::string copy_image(std::uint32_t seq, const char *name = "archive.tar")
    {
        std::string archive = read_file(dir / name);
        factory_header h;
        std::copy(archive.begin(), archive.begin() + 512, h.begin());
        factory_stamp_header(h, seq, static_cast<std::uint32_t>(archive.size()));
        const std::string block(h.begin(), h.end());
        archive.replace(0, 512, block);
        return archive + block + std::string(FACTORY_TAIL_ZEROS, '\0');
    }

    std::filesystem::path dir;
};

