#include "core/containers/CStringFormat.h"

#include <cstdarg>
#include <cstring>

#include "core/containers/HeapCString.h"
#include "core/text/MyPrintf.h"

char* FormatCString(char** slot, const char* fmt, ...) {
    if (IsSharedEmptyString(*slot)) *slot = nullptr;
    va_list args;
    va_start(args, fmt);
    // Offset 0: the old text is overwritten and the block resized to fit.
    MyVasprintfAppend(slot, 0, fmt, args);
    va_end(args);
    return *slot;
}

char* AppendFormatCString(char** slot, const char* fmt, ...) {
    char* const old = *slot;
    if (IsSharedEmptyString(*slot)) *slot = nullptr;
    u64 length = *slot ? strlen(*slot) : 0;
    va_list args;
    va_start(args, fmt);
    MyVasprintfAppend(slot, length, fmt, args);
    va_end(args);
    // Nothing appended to the shared empty string: keep it rather than null.
    if (!*slot) *slot = old;
    return *slot;
}

int MySprintf(char* buffer, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = MyVsnprintf(buffer, 0x7fffffff, fmt, args);
    va_end(args);
    return n;
}
