/*
 * Narrows a begin/end pair over the caller's buffer, first to the innermost brackets and then to
 * the word around '@', so the result points into that buffer and lives no longer than it.
 */
#include "mailproxy/tsmtp/MailAddressText.h"

#include <cstring>

char* ExtractMailAddress(char* text) {
    char* begin = text;
    char* end = text + strlen(text);
    // Narrow to the bracketed part while one is there.
    for (;;) {
        char* open = static_cast<char*>(memchr(begin, '<', static_cast<size_t>(end - begin)));
        if (open == nullptr) break;
        char* close = nullptr;
        // Searching back from end pairs the outer brackets first: "<<a@b>>" becomes "<a@b>", and
        // the next round leaves "a@b".
        for (char* p = end; p > open + 1;) {
            --p;
            if (*p == '>') {
                close = p;
                break;
            }
        }
        if (close == nullptr) return nullptr;
        begin = open + 1;
        end = close;
        if (begin == end) {
            *begin = '\0';
            return begin;
        }
    }
    char* at = static_cast<char*>(memchr(begin, '@', static_cast<size_t>(end - begin)));
    if (at == nullptr) return nullptr;
    char* last = at + 1;
    while (last < end && *last != ' ' && *last != '\t') {
        if (*last == '"') return nullptr;
        last++;
    }
    char* first = at;
    bool quoted = false;
    // Walks back from '@'; blanks stop it only outside quotes, so "a b"@c keeps its whole quoted
    // part, opening quote included.
    while (first > begin) {
        const char c = first[-1];
        if (!quoted && (c == ' ' || c == '\t')) break;
        if (c == '"') {
            if (quoted) {
                first--;
                quoted = false;
                break;
            }
            quoted = true;
        }
        first--;
    }
    if (quoted) {
        // A second quote ends the walk at that quote; a lone one gives none.
        return nullptr;
    }
    *last = '\0';
    return first;
}
