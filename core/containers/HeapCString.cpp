/*
 * Manages char* slots that hold null, a malloc block or the shared empty string, which is
 * recognised by address and not by content. Assigning and appending build the new block before
 * freeing the old one; ReserveCString frees first, so the old text is gone even on failure.
 */
#include "core/containers/HeapCString.h"

#include <cstdlib>
#include <cstring>

char g_SharedEmptyString[1] = {0};

namespace {

inline bool IsHeapBlock(const char* s) {
    return s != nullptr && s != g_SharedEmptyString;
}

// The result has room for the terminator: length 15 gives 16, length 16 gives 32.
inline u64 BlockSize(u64 length) {
    return (length | 15) + 1;
}

} // namespace

void FreeHeapString(char** slot) {
    if (IsHeapBlock(*slot)) free(*slot);
    *slot = nullptr;
}

char* AssignCStringCopy(char** slot, const char* text) {
    char* old = *slot;
    if (text == nullptr || text == g_SharedEmptyString) {
        *slot = g_SharedEmptyString;
    } else {
        u64 len = strlen(text);
        char* copy = static_cast<char*>(malloc(BlockSize(len)));
        // The slot still holds old here, so a failed allocation changes nothing.
        if (copy == nullptr) return old;
        memcpy(copy, text, len + 1);
        *slot = copy;
    }
    if (IsHeapBlock(old) && old != *slot) free(old);
    return *slot;
}

char* AppendHeapString(char** slot, const char* text) {
    if (text == nullptr || text == g_SharedEmptyString) return *slot;
    char* old = IsHeapBlock(*slot) ? *slot : nullptr;
    u64 oldLen = old ? strlen(old) : 0;
    u64 addLen = strlen(text);
    // text may point into the old block: copy it before the block can move.
    char* grown = static_cast<char*>(malloc(BlockSize(oldLen + addLen)));
    if (grown == nullptr) return *slot;
    if (old) memcpy(grown, old, oldLen);
    memcpy(grown + oldLen, text, addLen + 1);
    free(old);
    *slot = grown;
    return grown;
}

char* ReserveCString(char** slot, u64 size) {
    if (size == 0) return *slot;
    FreeHeapString(slot);
    // BlockSize would wrap to 0 for the largest sizes. The slot is already null here.
    if (size >= ~u64(0) - 16) return nullptr;
    char* block = static_cast<char*>(malloc(BlockSize(size)));
    if (block) block[0] = 0;
    *slot = block;
    return block;
}
