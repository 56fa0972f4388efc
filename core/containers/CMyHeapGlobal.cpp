/*
 * Hands both heap operations to the C library's realloc and free.
 */
#include "core/containers/CMyHeapGlobal.h"

#include <cstdlib>

void* CMyHeapGlobal::Realloc(void* block, u64 size) { return realloc(block, size ? size : 1); }

void CMyHeapGlobal::Free(void* block) { free(block); }
