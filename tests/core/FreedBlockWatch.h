// Looks for a secret in the clear in every block the program gives back to the heap. A program that links the
// library replaces the global allocation functions with its own (glibc), so its tests see each freed block.
#pragma once

#include <cstddef>

namespace wipetest {

/// Starts counting the freed blocks that still hold `marker` (at most 64 bytes, copied). Use a marker that no
/// test data keeps in a plain container, and build the card's answers from a constant array.
void watchFreedBlocks(const unsigned char* marker, std::size_t length);

/// Stops watching; the number of freed blocks that held the marker since watchFreedBlocks.
int stopWatching();

/// Looks into a block from malloc about to be freed, as the program's delete does: for another allocator's free
/// function (OpenSSL's, installed by a test) that routes its blocks here.
void inspectFreedBlock(void* block) noexcept;

}  // namespace wipetest
