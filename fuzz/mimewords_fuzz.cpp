// libFuzzer target: decodes the input as a header with encoded words (in
// place) and encodes it again; checks that decoding never lengthens the text,
// leaves no CR or LF that was not in the plain text, and that an encoded text
// decodes back to the original.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/text/MimeWords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 14) return 0;
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    size_t length = strlen(text);

    char* header = static_cast<char*>(malloc(length + 1));
    memcpy(header, text, length + 1);
    char charset[kMimeCharsetSize + 8];
    memset(charset, 0x5A, sizeof charset);
    DecodeMimeWords(header, charset);
    if (strlen(header) > length) abort();
    if (memchr(charset, 0, kMimeCharsetSize) == nullptr) abort();
    for (size_t i = kMimeCharsetSize; i < sizeof charset; ++i) {
        if (charset[i] != 0x5A) abort();
    }
    if (strchr(text, '\n') == nullptr && strchr(header, '\n') != nullptr) abort();
    if (strchr(text, '\r') == nullptr && strchr(header, '\r') != nullptr) abort();

    // Round trip: every byte except CR and LF survives encoding and decoding.
    for (char* p = text; *p != 0; ++p) {
        if (*p == '\r' || *p == '\n') *p = ' ';
    }
    u32 room = static_cast<u32>(length * 3 + (length / 75 + 1) * 24 + 1);
    char* encoded = static_cast<char*>(malloc(room + 8));
    memset(encoded, 0x5A, room + 8);
    bool withCharset = size % 2 != 0;
    EncodeMimeWord(encoded, text, room, withCharset ? "utf-8" : nullptr);
    for (u32 i = room; i < room + 8; ++i) {
        if (encoded[i] != 0x5A) abort();
    }
    // Text left as it is may hold "=?" and is no round trip.
    if (withCharset || strcmp(encoded, text) != 0) {
        DecodeMimeWords(encoded, nullptr);
        if (strcmp(encoded, text) != 0) abort();
    }
    // A small output cuts the text but stays inside its room.
    char small[40];
    memset(small, 0x5A, sizeof small);
    EncodeMimeWord(small, text, 32, "utf-8");
    for (size_t i = 32; i < sizeof small; ++i) {
        if (small[i] != 0x5A) abort();
    }

    free(encoded);
    free(header);
    free(text);
    return 0;
}
