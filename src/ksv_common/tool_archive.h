// The tool archive's members that the installer takes out by name, and where they go.
#pragma once

#include <string>

inline constexpr const char *TOOL_BOOT_CODE = "boot_emmc.bind.bin";
inline constexpr const char *TOOL_BMAP = "install.bmap";
inline constexpr const char *TOOL_FACTORY_MARKER = "install_factory.txt";

// Members are taken out into this directory (the boot code for the boot partitions into a
// staging directory of its own).
inline constexpr const char *TOOL_MEMBER_DIR = "/tmp";

// Where `member` lies once taken out into TOOL_MEMBER_DIR.
inline std::string tool_member_path(const char *member)
{
    return std::string(TOOL_MEMBER_DIR) + "/" + member;
}
