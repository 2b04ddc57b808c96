// State owned by the install sequence.
#pragma once

// SoC family id as the sequence accepted it (3, 5, 6, 7, 8 or 9).
extern int chip_type;
// 1 when the tool archive carries install_factory.txt.
extern int factory_install_requested;
