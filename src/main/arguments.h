// The command line of the installer.
#pragma once

#include "ksv_common/ksvimgdesc.h"

// Stores the install image (first argument) and the tool archive (second, empty when missing)
// in the descriptor, each cut to 255 characters: 0. A call without arguments, argc 1 or an
// empty argument list (argc 0), stores nothing and reads no argument: -1.
int ksv_store_arguments(int argc, char *const *argv, ksvimgdesc *pksvimg);
