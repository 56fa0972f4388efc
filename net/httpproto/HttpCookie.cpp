/*
 * Searches a Cookie header text for one exact name and hands back a pointer into that same text
 * plus a length, so the value is not zero-terminated at its end and lives only as long as the
 * caller's header.
 */
#include "net/httpproto/HttpCookie.h"

#include <string.h>

bool FindCookieValue(const char* header, const char* name, const char** value, u32* length) {
    if (header == nullptr) return false;
    const size_t nameLength = strlen(name);
    const char* pair = header;
    while (*pair != 0) {
        while (*pair == ' ' || *pair == '\t' || *pair == ';' || *pair == ',') ++pair;
        const size_t pairLength = strcspn(pair, ";");
        // The first "=" splits the pair, so "a=b=c" has the name "a" and the value "b=c". A piece
        // without "=" is passed over.
        const char* equals = static_cast<const char*>(memchr(pair, '=', pairLength));
        if (equals != nullptr) {
            // The name ends at "=", blanks before it left out.
            const char* nameEnd = equals;
            while (nameEnd > pair && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t')) --nameEnd;
            if (static_cast<size_t>(nameEnd - pair) == nameLength && memcmp(pair, name, nameLength) == 0) {
                const char* begin = equals + 1;
                const char* end = pair + pairLength;
                while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
                while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
                *value = begin;
                *length = static_cast<u32>(end - begin);
                return true;
            }
        }
        // Lands on the ";" or on the final zero, which ends the loop.
        pair += pairLength;
    }
    return false;
}
