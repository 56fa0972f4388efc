// libFuzzer target: decodes every line of the input as a yEnc data line into
// outputs of several sizes, guarded against writes past them.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/text/Yenc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    char* line = static_cast<char*>(malloc(size + 1));
    u8* out = static_cast<u8*>(malloc(size + 64));
    size_t start = 0;
    while (start <= size) {
        size_t end = start;
        while (end < size && data[end] != '\n' && data[end] != 0) ++end;
        size_t n = end - start;
        memcpy(line, data + start, n);
        line[n] = 0;
        const u32 sizes[] = {0, 1, static_cast<u32>(n), static_cast<u32>(n + 1), static_cast<u32>(n + 40)};
        for (u32 limit : sizes) {
            memset(out, 0xA5, n + 64);
            u32 w = DecodeYencLine(line, out, limit);
            if (w > limit || w > n) abort();
            for (size_t i = limit; i < n + 64; ++i) {
                if (out[i] != 0xA5) abort();
            }
        }
        start = end + 1;
    }
    free(out);
    free(line);
    return 0;
}
