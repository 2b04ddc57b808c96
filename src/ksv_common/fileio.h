// Block transfers between memory and files or devices at byte offsets.
#pragma once

#include <cstdint>

#include "ksv_common/sha256.h"

// Reads exactly `len` bytes at `offset` of `path` into `buf`: 0, or -1.
int ksv_file_to_ptr(const char *path, std::uint32_t offset, void *buf, std::uint32_t len);
// Writes exactly `len` bytes from `buf` at `offset` of the existing `path`: 0, or -1.
int ksv_ptr_to_file(const char *path, std::uint32_t offset, const void *buf, std::uint32_t len);
// Whether `path` names anything: a file, a directory, a device node, a pipe.
bool ksv_path_exists(const char *path);
// Whether `path` is a character device node.
bool ksv_is_char_device(const char *path);
// Size of `path` in bytes: 0, or -1 with 0 stored.
int ksv_get_size_of_file(const char *path, std::uint64_t *size_out);
// SHA-256 of the `len` bytes at `offset` of `path`: 0, or -1 when they cannot all be read.
int ksv_digest_of_range(const char *path, std::uint32_t offset, std::uint32_t len,
                        sha256_digest *digest_out);
