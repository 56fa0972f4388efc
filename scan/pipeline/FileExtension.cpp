/*
 * Takes what follows the last '.' and upper-cases ASCII letters only, whatever the locale.
 */
#include "scan/pipeline/FileExtension.h"

#include <cstring>

u32 FileExtensionUpper(const char* text, char* out, u32 limit) {
    out[0] = 0;
    if (text == nullptr) return 0;
    const char* dot = strrchr(text, '.');
    if (dot == nullptr) return 0;
    const char* extension = dot + 1;
    // In "/v1.2/setup" the last '.' leaves "2/setup": the '/' shows that the dot belongs to a
    // directory.
    if (strpbrk(extension, "/:\\") != nullptr) return 0;
    u32 n = 0;
    for (; n < limit && extension[n] != 0; n++) {
        const char c = extension[n];
        out[n] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    out[n] = 0;
    return n;
}
