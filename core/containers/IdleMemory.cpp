#include "core/containers/IdleMemory.h"

#include <malloc.h>

#include "core/containers/BlockPool.h"

namespace {

constexpr int kHeapThreshold = 128 * 1024;

}  // namespace

void ReleaseIdleMemory() {
    BlockPool::FreeAllIdle();
    malloc_trim(0);
}

void FixHeapThresholds() {
    // Setting either threshold turns the library's own adjustment off.
    mallopt(M_MMAP_THRESHOLD, kHeapThreshold);
    mallopt(M_TRIM_THRESHOLD, kHeapThreshold);
}
