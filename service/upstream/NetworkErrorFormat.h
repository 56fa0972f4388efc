#pragma once
// The formatted FX_NetworkError of the upstream protocol clients.

#include "core/errors/FX_NetworkError.h"

// Throws FX_NetworkError from source with the printf-formatted text.
[[noreturn]] void ThrowNetworkErrorFormat(const void* source, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
