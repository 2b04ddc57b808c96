// Burning the boot code into the eMMC's two hardware boot partitions.
#pragma once

struct ksvimgdesc;

// 0 when both partitions were written and locked again, 1 when the package has no boot code,
// -1 on a failure while unlocking, writing or relocking.
int ksv_burn_bootcode(ksvimgdesc *pksvimg);
