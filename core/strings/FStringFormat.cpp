// FString formatted output through the system's printf engine.

#include <cstdlib>
#include <cstring>

#include "core/strings/FString.h"
#include "core/strings/StringHeap.h"
#include "core/strings/WordPool.h"
#include "core/text/MyPrintf.h"

namespace {

// A result of up to 4094 bytes is served from the stack; a longer one is formatted a second time
// into a 64 KiB heap block.
constexpr u32 kStackFormatSize = 4096;
constexpr u32 kHeapFormatSize = 65536;

// Frees the scratch buffer of a long formatted append on every path.
struct ScratchBuffer {
    char* p;
    ~ScratchBuffer() { std::free(p); }
};

}  // namespace

// Formats into a scratch buffer before touching the string, so an argument may point into this
// string's own text.
u32 FString::AppendFormatV(const char* fmt, va_list args) {
    char local[kStackFormatSize];
    va_list again;
    // The first formatting pass uses up args, so the second needs its own copy, taken beforehand.
    va_copy(again, args);
    int n = MyVsnprintf(local, sizeof local, fmt, args);
    if (n < 0) n = 0;
    u32 count = static_cast<u32>(n);
    // A result of 4095 fills the buffer together with its terminator and can't be told from a cut
    // one, so it takes the heap path too.
    if (count < kStackFormatSize - 1) {
        // Ended before GrowFor, so that an exception there can't skip it.
        va_end(again);
        GrowFor(u64{m_len} + count);
        std::memcpy(m_buf + m_len, local, count + 1);
        m_len += count;
        return count;
    }
    // The output may have been cut: format again with room for 64 KiB.
    ScratchBuffer scratch{static_cast<char*>(g_stringHeap.Malloc(kHeapFormatSize))};
    if (!scratch.p) {
        va_end(again);
        throw FX_NoMem();
    }
    n = MyVsnprintf(scratch.p, kHeapFormatSize, fmt, again);
    va_end(again);
    count = n < 0 ? 0 : static_cast<u32>(n);
    GrowFor(u64{m_len} + count);
    std::memcpy(m_buf + m_len, scratch.p, count);
    m_buf[m_len + count] = 0;
    m_len += count;
    return count;
}

u32 FString::Format(const char* fmt, ...) {
    // Only the length is reset. The old bytes stay readable until the new output is copied over
    // them.
    m_len = 0;
    va_list args;
    va_start(args, fmt);
    u32 count;
    // va_end has to run in the function that called va_start, hence the catch and rethrow.
    try {
        count = AppendFormatV(fmt, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return count;
}

u32 FString::AppendFormat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    u32 count;
    try {
        count = AppendFormatV(fmt, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    // Stops the program if the pool header behind the buffer was overwritten; a buffer outside the
    // arena is ignored.
    if (WordPool* pool = GetThreadStringPool()) pool->Check(m_buf);
    return count;
}
