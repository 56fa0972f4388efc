/*
 * Builds the printf-style text on the heap and hands it to the FX_NetworkError it throws.
 */
#include "service/upstream/NetworkErrorFormat.h"

#include <cstdarg>

#include "core/strings/FString.h"

void ThrowNetworkErrorFormat(const void* source, const char* format, ...) {
    FString* text = new FString_G;
    va_list args;
    va_start(args, format);
    text->AppendFormatV(format, args);
    va_end(args);
    throw FX_NetworkError(source, text);
}
