#pragma once

namespace keldaro::app {

// Allocations from this size up get pages of their own, given back when they are freed.
//
// glibc raises its mmap threshold each time such a block is freed, so after the first large file
// answer every later one lands in a heap arena instead, and what the arenas once held stays
// resident. A fixed threshold keeps them out: after a burst of large reads the process settles
// within a few MiB of where it started, with every arena glibc wants (capping the arenas for the
// same effect made small requests queue on the arena locks). Call before any thread exists.
inline constexpr int kOwnPagesFromBytes = 1 << 20;
void keepLargeAllocationsOutOfTheHeap();

}  // namespace keldaro::app
