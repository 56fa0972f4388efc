// libFuzzer target: the listener's wait for the end of a client's first
// header (FindHeaderEnd, HttpRequestHeaderReady), which reads every
// client's first bytes. The input arrives split at every point: the search
// resumed from the old length must find the end the one search over the
// whole finds, and the readiness test must run on every prefix.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "net/httpproto/HeaderEnd.h"
#include "webproxy/HttpConnectionSetup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The listener's buffer is bounded; longer inputs add nothing.
    if (size > 8192) size = 8192;
    const u32 count = static_cast<u32>(size);
    const u8* whole = FindHeaderEnd(data, count, 0);
    if (whole != nullptr && (whole <= data || whole > data + count)) abort();
    for (u32 split = 0; split <= count; ++split) {
        // The first piece searched alone, then the grown block from the
        // first piece's length.
        const u8* first = FindHeaderEnd(data, split, 0);
        const u8* resumed = first != nullptr ? first : FindHeaderEnd(data, count, split);
        if (resumed != whole) abort();
        HttpRequestHeaderReady(data, split);
    }
    // Ready once the whole header has come.
    if (whole != nullptr && size > 4 && memcmp(data, "GET /", 5) == 0 && !HttpRequestHeaderReady(data, count)) abort();
    return 0;
}
