/*
 * Replaces owned wide texts in place and copies narrow strings into fixed buffers. Both wide
 * functions build the new value first, store it, and only then free the old one, so a failed
 * allocation leaves the field as it was. One static empty array stands for every empty result they
 * store without allocating, and it is recognised by address, which is why each free is guarded by
 * a pointer comparison.
 */
#include "core/text/TextCopy.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "core/text/Charset.h"

const wchar_t g_EmptyWideString[1] = {0};

wchar_t** CopyWideString(wchar_t** target, const wchar_t* text) {
    wchar_t* old = *target;
    wchar_t* copy;
    // The comparison is by address: an empty text held elsewhere still gets its own heap block.
    if (text == nullptr || text == g_EmptyWideString) {
        // Fields hold non-const pointers; the shared text is never written.
        copy = const_cast<wchar_t*>(g_EmptyWideString);
    } else {
        size_t len = wcslen(text);
        // Rounds up to the next multiple of 16 above len, so the terminator always fits: 5 gives
        // 16, 15 gives 16, 16 gives 32.
        copy = static_cast<wchar_t*>(malloc(((len | 15) + 1) * sizeof(wchar_t)));
        if (copy == nullptr)
            return target;
        memcpy(copy, text, (len + 1) * sizeof(wchar_t));
    }
    *target = copy;
    // Freed only after copying, so text may point into the old value.
    if (old != nullptr && old != g_EmptyWideString && old != copy)
        free(old);
    return target;
}

wchar_t** AssignWideString(wchar_t** target, const char* text) {
    wchar_t* old = *target;
    wchar_t* wide = const_cast<wchar_t*>(g_EmptyWideString);
    // The first pass has no output buffer and only measures; the second one, below, fills the
    // block.
    size_t len = text != nullptr ? MbsToWcs(nullptr, text, 0) : 0;
    if (len > 0) {
        size_t capacity = (len | 15) + 1;
        wide = static_cast<wchar_t*>(malloc(capacity * sizeof(wchar_t)));
        if (wide == nullptr)
            return target;
        MbsToWcs(wide, text, capacity);
    }
    *target = wide;
    if (old != nullptr && old != g_EmptyWideString)
        free(old);
    return target;
}

int CopyStringChecked(char* out, size_t size, const char* text) {
    if (out == nullptr || size == 0) return EINVAL;
    if (text == nullptr) {
        out[0] = 0;
        return EINVAL;
    }
    size_t len = strnlen(text, size);
    // strnlen stops at size, so a result equal to size means no terminator was found within reach
    // and the copy would not fit.
    if (len >= size) {
        out[0] = 0;
        return ERANGE;
    }
    memcpy(out, text, len + 1);
    return 0;
}
