#include "core/containers/CStringFormat.h"

#include <cstdarg>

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

int MySprintf(char* buffer, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = MyVsnprintf(buffer, 0x7fffffff, fmt, args);
    va_end(args);
    return n;
}
