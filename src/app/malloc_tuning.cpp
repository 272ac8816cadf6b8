/*
 * Fixes glibc's mmap threshold, which also stops its automatic adjustment.
 */
#include "app/malloc_tuning.h"

#include <malloc.h>

namespace keldaro::app {

void keepLargeAllocationsOutOfTheHeap() { ::mallopt(M_MMAP_THRESHOLD, kOwnPagesFromBytes); }

}  // namespace keldaro::app
