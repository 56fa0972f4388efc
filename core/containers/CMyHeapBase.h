#pragma once
// Allocator interface: code written against CMyHeapBase runs on the C heap
// (CMyHeapGlobal) or on a block allocator that drops everything at once
// (CMyHeapLocal).

#include "core/winport/WinTypes.h"

class CMyHeapBase {
public:
    virtual ~CMyHeapBase() = default;
    // Resizes block (null: allocates) to at least size bytes, keeping its
    // content. Returns the block, or null when memory runs out; on null the
    // old block is untouched and still owned by the caller.
    virtual void* Realloc(void* block, u64 size) = 0;
    // Returns block to the heap; null is ignored.
    virtual void Free(void* block) = 0;
};
