// Counts heap allocations: a program linked with counting_allocator.cpp has
// malloc and its kin and every operator new replaced, for every library in
// the process (glibc only; a sanitizer or a runtime that brings an
// allocator of its own does not mix with it).
#pragma once

#include <cstdint>

namespace countingAllocator {

// Allocations so far, on every thread of the process.
std::uint64_t total();

// Makes the calling thread the one watched: from now on its allocations are
// also counted apart, in onWatchedThread().
void watchThisThread();
std::uint64_t onWatchedThread();

} // namespace countingAllocator
