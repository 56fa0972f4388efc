/*
 * Splits a received line into words, and writes words out in a form that the same splitting reads
 * back as the same non-empty words. Both functions work on the caller's storage and keep no state.
 */
#include "remotemgr/RemoteManagerWords.h"

#include <string.h>

bool SplitRemoteManagerWords(const char* line, u32 length, CMyStringListT& words) {
    u32 i = 0;
    while (i < length) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        u32 start;
        u32 end;
        if (line[i] == '"') {
            start = i + 1;
            // When the quote is the last byte, the search length is 0 and an empty word is
            // appended.
            const void* close = memchr(line + start, '"', length - start);
            end = close != nullptr ? static_cast<u32>(static_cast<const char*>(close) - line) : length;
            i = end < length ? end + 1 : length;
        } else {
            start = i;
            while (i < length && line[i] != ' ') ++i;
            end = i;
        }
        if (words.AddTail(line + start, end - start) == nullptr) return false;
    }
    return true;
}

i32 SerializeRemoteManagerWords(const CMyStringListT& words, char* buffer, u32 size, u32 pos) {
    for (const CMyStringListT::Node* node = words.head; node != nullptr; node = node->next) {
        const char* word = node->Text();
        const u32 length = static_cast<u32>(strlen(word));
        if (length == 0) continue;
        if (strpbrk(word, "\r\n") != nullptr || word[0] == '"') return -1;
        const bool blank = memchr(word, ' ', length) != nullptr;
        if (blank && memchr(word, '"', length) != nullptr) return -1;
        const u64 need = static_cast<u64>(length) + 1 + (blank ? 2 : 0);
        // Testing pos first keeps size - pos from wrapping. The strict limit leaves at least one
        // byte free: with 6 bytes of room a 4-letter word needs 5 and fits, a 5-letter word needs
        // 6 and is refused.
        if (pos >= size || need >= size - pos) return -1;
        buffer[pos++] = ' ';
        if (blank) buffer[pos++] = '"';
        memcpy(buffer + pos, word, length);
        pos += length;
        if (blank) buffer[pos++] = '"';
    }
    return static_cast<i32>(pos);
}
