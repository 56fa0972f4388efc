#include "codecs/compress/UclPackMemory.h"

#include <stdlib.h>

#include <ucl/ucl.h>

#include "core/winport/WinTypes.h"

namespace {

// Blocks below this size come from malloc each time: the allocator serves
// them from its own free lists anyway.
constexpr size_t kReusedFrom = 64 * 1024;
constexpr u32 kSpareBlocks = 4;
// Each block starts with its size, so the free hook knows what it holds.
constexpr size_t kHeader = 16;

struct SpareBlocks {
    void* blocks[kSpareBlocks] = {};
    size_t sizes[kSpareBlocks] = {};
    ~SpareBlocks() {
        for (void* block : blocks) free(block);
    }
};

thread_local SpareBlocks t_spare;

ucl_voidp __UCL_CDECL Allocate(ucl_uint size) {
    if (size >= kReusedFrom) {
        for (u32 i = 0; i < kSpareBlocks; i++) {
            if (t_spare.blocks[i] == nullptr || t_spare.sizes[i] != size) continue;
            u8* block = static_cast<u8*>(t_spare.blocks[i]);
            t_spare.blocks[i] = nullptr;
            return block + kHeader;
        }
    }
    u8* block = static_cast<u8*>(malloc(size + kHeader));
    if (block == nullptr) return nullptr;
    *reinterpret_cast<size_t*>(block) = size;
    return block + kHeader;
}

void __UCL_CDECL Release(ucl_voidp p) {
    if (p == nullptr) return;
    u8* block = static_cast<u8*>(p) - kHeader;
    size_t size = *reinterpret_cast<size_t*>(block);
    if (size >= kReusedFrom) {
        for (u32 i = 0; i < kSpareBlocks; i++) {
            if (t_spare.blocks[i] != nullptr) continue;
            t_spare.blocks[i] = block;
            t_spare.sizes[i] = size;
            return;
        }
    }
    free(block);
}

}  // namespace

void UclInstallPackMemory() { ucl_set_malloc_hooks(Allocate, Release); }
