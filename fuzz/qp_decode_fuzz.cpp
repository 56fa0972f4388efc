// libFuzzer target: decodes every line of the input as quoted-printable, into
// a separate buffer and in place, and checks that both agree, that the output
// never grows and that the state flags match what was decoded.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/text/QuotedPrintable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    char* line = static_cast<char*>(malloc(size + 1));
    char* out = static_cast<char*>(malloc(size + 1));
    size_t start = 0;
    while (start <= size) {
        size_t end = start;
        while (end < size && data[end] != '\n' && data[end] != 0) ++end;
        size_t n = end - start;
        memcpy(line, data + start, n);
        line[n] = 0;
        BodyDecodeState st = {};
        u32 w = DecodeQuotedPrintable(line, out, &st);
        if (w > n || out[w] != 0) abort();
        bool soft = n > 0 && line[n - 1] == '=';
        if (((st.state & kQpHardBreak) != 0) == soft) abort();
        if ((st.state & kQpZeroByte) != 0 && memchr(out, 0, w) == nullptr) abort();
        u32 again = DecodeQuotedPrintable(line, line, nullptr);
        if (again != w || memcmp(line, out, w) != 0) abort();
        start = end + 1;
    }
    free(line);
    free(out);
    return 0;
}
