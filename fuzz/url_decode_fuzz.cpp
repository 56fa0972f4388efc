// libFuzzer target: percent-decodes the input into a separate buffer and in
// place (both must agree and never grow), and checks that encoding and
// decoding again gives the input back when the output has room.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/text/UrlEncoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    size_t length = strlen(text);

    char* out = static_cast<char*>(malloc(length + 1));
    UrlDecode(out, text);
    char* inPlace = static_cast<char*>(malloc(length + 1));
    memcpy(inPlace, text, length + 1);
    UrlDecode(inPlace, inPlace);
    if (strlen(out) > length || strcmp(out, inPlace) != 0) abort();

    u32 room = static_cast<u32>(length * 3 + 1);
    char* encoded = static_cast<char*>(malloc(room + 8));
    memset(encoded, 0x5A, room + 8);
    UrlEncodeForm(encoded, text, room);
    for (u32 i = room; i < room + 8; ++i) {
        if (encoded[i] != 0x5A) abort();
    }
    UrlDecode(encoded, encoded);
    if (strcmp(encoded, text) != 0) abort();
    UrlEncode(encoded, text, room);
    UrlDecode(encoded, encoded);
    if (strcmp(encoded, text) != 0) abort();

    free(encoded);
    free(inPlace);
    free(out);
    free(text);
    return 0;
}
