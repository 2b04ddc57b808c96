// The result rules of the install sequence over the results of its deciding steps.
#pragma once

#include <optional>

// Each deciding step's result as the step returned it; a step that did not run has none.
struct install_steps {
    std::optional<int> sanity_check;  // negative: the boot code does not suit the board
    std::optional<int> wear_check;    // negative: the eMMC is worn out
    bool factory_requested = false;
    // The load found a valid copy of the board's factory data that it could not unpack, or a
    // factory partition that it could not use.
    bool board_factory_data_lost = false;
    std::optional<int> bmap_extract;     // the extraction of install.bmap
    std::optional<int> bmaptool;         // the image write
    std::optional<int> burn_bootcode;    // 1: the package holds no boot code
    std::optional<int> install_factory;  // ksv_install_factory
    std::optional<int> flush_pingpong;   // ksv_flush_pingpong_factory_mac
};

// The install succeeds only when the secure-boot image check passed, the wear check passed,
// the board's factory data was not lost to the load, install.bmap was extracted, bmaptool
// succeeded, the boot partition step returned 0 or 1 and, for a factory install, both factory
// calls returned 0 or more. Every other step leaves the result alone.
bool ksv_install_succeeded(const install_steps &steps);
