// The whole check of a package: the tool archive, the block map against the image, the
// partition table, secure boot per family, and the expected time.
#pragma once

#include <string>
#include <vector>

#include "fwinst_check/options.h"
#include "fwinst_check/report.h"

// The families a check covers: those named, or every family the installer supports.
std::vector<unsigned> checked_families(const check_options &options);
std::vector<std::string> family_names(const std::vector<unsigned> &families);

check_report check_package(const check_options &options);

// A byte count for people: "96.0 KiB (98304 bytes)".
std::string human_bytes(std::uint64_t bytes);
