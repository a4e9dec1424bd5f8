// Test support: while armed, every block handed back through operator delete or
// OpenSSL's free is searched for the given needles before it is freed, so a secret left
// in a freed block is caught even when the allocator reuses the block at once. Linking
// this replaces the global operator delete of the test program. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "common/testing/memory_scan.h"

namespace common::testing {

// Starts checking freed blocks for `needles`, which must outlive the checking.
void ArmFreedBlockCheck(const std::vector<MaskedNeedle>* needles);
// Stops checking; returns the labels of the needles found in freed blocks meanwhile.
std::vector<std::string> DisarmFreedBlockCheck();
// Whether OpenSSL's frees are checked too (OpenSSL must not have allocated before).
bool FreedBlockCheckCoversOpenSsl();

}  // namespace common::testing
