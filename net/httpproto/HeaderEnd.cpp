#include "net/httpproto/HeaderEnd.h"

#include <string.h>

const u8* FindHeaderEnd(const u8* bytes, u32 count, u32 from) {
    // The first LF of an empty line stands at most two bytes before its
    // last.
    const u32 start = from >= 2 ? from - 2 : 0;
    if (start >= count) return nullptr;
    const u8* end = bytes + count;
    for (const u8* lf = static_cast<const u8*>(memchr(bytes + start, '\n', count - start)); lf != nullptr;
         lf = static_cast<const u8*>(memchr(lf + 1, '\n', static_cast<size_t>(end - lf - 1)))) {
        const u8* next = lf + 1;
        if (next < end && *next == '\n') return next + 1;
        if (end - next >= 2 && next[0] == '\r' && next[1] == '\n') return next + 2;
    }
    return nullptr;
}
