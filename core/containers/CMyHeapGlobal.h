#pragma once
// The C heap behind the allocator interface.

#include "core/containers/CMyHeapBase.h"

class CMyHeapGlobal : public CMyHeapBase {
public:
    // realloc of the C library. A size of 0 still yields a block (of 1
    // byte): realloc(p, 0) frees p and returns null, which callers would
    // take for a failure and free p a second time.
    void* Realloc(void* block, u64 size) override;
    void Free(void* block) override;
};
