// Burning the boot code into the eMMC's two hardware boot partitions.
#pragma once

struct ksvimgdesc;

// Where the boot code is staged and where the partitions' read-only guards live.
struct bootpart_layout {
    const char *staging;    // the boot code is extracted into this directory
    const char *sys_block;  // guards: <sys_block>/mmcblk0boot<n>/force_ro
};

inline constexpr bootpart_layout BOOTPART_LAYOUT{"/tmp/bootloader", "/sys/block"};

// 0 when both partitions were written and locked again, 1 when the package has no boot code,
// -1 on a failure while unlocking, writing or relocking.
int ksv_burn_bootcode(ksvimgdesc *pksvimg);
// The same with another staging directory and guard location.
int ksv_burn_bootcode(ksvimgdesc *pksvimg, const bootpart_layout &layout);
