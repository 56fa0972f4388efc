// libFuzzer target: converts the input from HTML to text into a separate
// buffer and in place (both must agree and never grow), decodes its entities
// the same two ways, and escapes it into guarded buffers of several sizes.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "core/text/HtmlEntities.h"
#include "core/text/HtmlEscape.h"
#include "core/text/HtmlToText.h"

namespace {

// Aborts unless the bytes in [from, to) still hold the 0x5A fill, which exposes a write past the
// room an encoder was given.
void CheckGuard(const char* buffer, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (buffer[i] != 0x5A) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    char* html = static_cast<char*>(malloc(size + 1));
    memcpy(html, data, size);
    html[size] = 0;
    // The text ends at the input's first NUL, so length may be less than size; the later buffers
    // are sized from it.
    size_t length = strlen(html);

    // Room for the text and its terminator only, as the result may not be longer than its source.
    char* out = static_cast<char*>(malloc(length + 1));
    HtmlToText(out, html);
    char* inPlace = static_cast<char*>(malloc(length + 1));
    memcpy(inPlace, html, length + 1);
    HtmlToText(inPlace, inPlace);
    if (strlen(out) > length || strcmp(out, inPlace) != 0) abort();

    // The conversion above overwrote inPlace, so the source text is restored before decoding.
    memcpy(inPlace, html, length + 1);
    DecodeHtmlEntities(out, html);
    DecodeHtmlEntities(inPlace, inPlace);
    if (strlen(out) > length || strcmp(out, inPlace) != 0) abort();

    const u32 sizes[] = {0, 1, 7, 8, 20, static_cast<u32>(length * 7 + 1)};
    char* escaped = static_cast<char*>(malloc(length * 7 + 16));
    // One slot per four whole bytes plus the terminator: a length of 10 gives 3 slots, filled by
    // two characters and the zero, and the last two bytes are dropped.
    wchar_t* wide = static_cast<wchar_t*>(malloc((length / 4 + 1) * sizeof(wchar_t)));
    size_t wideLength = 0;
    for (size_t i = 0; i + 4 <= length; i += 4) {
        u32 v;
        memcpy(&v, html + i, 4);
        if (v != 0) wide[wideLength++] = static_cast<wchar_t>(v);
    }
    wide[wideLength] = 0;
    for (u32 room : sizes) {
        memset(escaped, 0x5A, length * 7 + 16);
        EncodeHtmlEntities(escaped, html, room);
        CheckGuard(escaped, room, length * 7 + 16);
        memset(escaped, 0x5A, length * 7 + 16);
        EncodeHtmlSpecials(escaped, html, room);
        CheckGuard(escaped, room, length * 7 + 16);
        // With no room the guard check has just shown the buffer to be all fill, without a
        // terminator, so strpbrk would run past its end.
        if (room > 0 && strpbrk(escaped, "<>\"'") != nullptr) abort();
        memset(escaped, 0x5A, length * 7 + 16);
        EncodeHtmlEntitiesW(escaped, wide, room);
        CheckGuard(escaped, room, length * 7 + 16);
        if (room > 0 && strpbrk(escaped, "<>\"'") != nullptr) abort();
    }
    free(wide);
    free(escaped);
    free(inPlace);
    free(out);
    free(html);
    return 0;
}
