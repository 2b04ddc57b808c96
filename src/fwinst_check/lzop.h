// lzop files as `lzop -d` reads them, through liblzo2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct lzop_reader;
struct lzop_reader_free {
    void operator()(lzop_reader *reader) const;
};
using unique_lzop_reader = std::unique_ptr<lzop_reader, lzop_reader_free>;

// Reads the file header from `fd` (which stays the caller's); null with `fault` when it is
// not one lzop decompresses.
unique_lzop_reader lzop_open(int fd, std::string &fault);
// Up to `size` decompressed bytes; fewer at the end of the data or at a fault (a block that
// does not decompress or whose checksum fails is not written).
std::size_t lzop_read(lzop_reader &reader, std::uint8_t *out, std::size_t size);
// Empty, or why the data ended early.
const std::string &lzop_fault(const lzop_reader &reader);
