// libFuzzer target: decodes every line of the input as a uuencoded data line
// into outputs of several sizes (guarded against writes past them) and checks
// that lines made by EncodeUuLine decode back.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/text/UuEncode.h"

namespace {

void CheckLine(const char* line) {
    static const u32 kSizes[] = {0, 1, 7, 45, 100};
    u8 out[128];
    for (u32 size : kSizes) {
        memset(out, 0xA5, sizeof out);
        u32 n = DecodeUuLine(line, out, size);
        if (n > size) abort();
        for (u32 i = size; i < sizeof out; ++i) {
            if (out[i] != 0xA5) abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    char* line = static_cast<char*>(malloc(size + 1));
    size_t start = 0;
    while (start <= size) {
        size_t end = start;
        while (end < size && data[end] != '\n' && data[end] != 0) ++end;
        memcpy(line, data + start, end - start);
        line[end - start] = 0;
        CheckLine(line);
        start = end + 1;
    }
    // Round trip of the first bytes as one line.
    u32 n = size < 63 ? static_cast<u32>(size) : 63;
    char encoded[140];
    EncodeUuLine(data, n, encoded);
    u8 back[64];
    if (n > 0 && (DecodeUuLine(encoded, back, sizeof back) != n || memcmp(back, data, n) != 0)) abort();
    free(line);
    return 0;
}
