// The install descriptor: the one record that carries a run's settings from step to step.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

inline constexpr std::size_t KSV_PATH_FIELD = 256;  // holds at most 255 characters

inline constexpr std::int32_t FLASH_TYPE_EMMC = 7;    // `flash_type` of an eMMC
inline constexpr std::uint32_t EMMC_ERASE_SIZE = 512;  // `erase_size` on an eMMC

struct ksvimgdesc {
    const char *mtdblock_path;                      // target block device
    std::array<char, KSV_PATH_FIELD> tarfile_path;  // install image
    std::array<char, KSV_PATH_FIELD> tool_path;     // tool archive
    std::uint32_t stop_reboot;                      // 1: end without rebooting
    std::uint32_t reboot_enable;                    // 1: count down before the reboot
    std::int32_t reboot_delay;                      // countdown in seconds
    FILE *ui_pipe;                                  // standard input of the install UI, never closed
    std::uint32_t factory_start;                    // byte offset of the factory partition
    std::uint32_t factory_size;                     // size of one factory copy
    std::int32_t flash_type;                        // 7: eMMC
    std::uint32_t erase_size;                       // block size of factory transfers
    std::uint64_t flash_size;                       // target size in bytes, logged only
};
