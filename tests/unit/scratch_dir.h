// A temporary directory for one test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

struct scratch_dir {
    std::filesystem::path path;

    scratch_dir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "fwinst-test-XXXXXX");
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer. If it
        // fails, path stays empty and the destructor removes nothing.
        if (::mkdtemp(pattern.data()) != nullptr)
            path = pattern;
    }
    // Each object removes its directory when it ends, so a copy would delete it while the other
    // still uses it.
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    ~scratch_dir()
    {
        // The overload with an error code reports failures without throwing, which a destructor
        // must not do.
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }

    // Pass relative names: an absolute one replaces the directory instead of being appended to it.
    std::string operator/(std::string_view name) const { return (path / name).string(); }
    std::string at(std::string_view name) const { return (path / name).string(); }

    // Writes `bytes` to `name`, creating its directories; its path.
    std::string put(std::string_view name, std::string_view bytes) const;
};

inline void write_file(const std::string &path, std::string_view bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string scratch_dir::put(std::string_view name, std::string_view bytes) const
{
    write_file(at(name), bytes);
    return at(name);
}
