// libFuzzer target: parses the input as an LDAP URL of the configuration; a
// valid URL must build a search filter for a value in which every filter
// character is escaped, so the filter's parentheses stay balanced.

#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/strings/FString.h"
#include "net/ldap/LdapUrl.h"

namespace {

// Depth of the parentheses, ignoring what a backslash escapes; -1 when a
// ")" closes nothing or a backslash starts no escape of two hex digits (a
// filter the configuration got wrong, which the server refuses).
int Depth(const char* text) {
    int depth = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\\') {
            if (!isxdigit(static_cast<unsigned char>(p[1])) || !isxdigit(static_cast<unsigned char>(p[2])))
                return -1;
            p += 2;
        } else if (*p == '(') {
            ++depth;
        } else if (*p == ')' && --depth < 0) {
            return -1;
        }
    }
    return depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 14) return 0;
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    LdapUrl url;
    if (url.Parse(text)) {
        if (url.attributes.head == nullptr || url.scope < 0 || url.scope > 2) abort();
        FString_G own;
        own.AssignFString(url.filter);
        const int filterDepth = Depth(own.CStr());
        FString_G filter;
        if (!url.BuildFilter(filter, "a*)(b=*\\", nullptr)) abort();
        // The value adds no parentheses of its own.
        if (filterDepth == 0 && Depth(filter.CStr()) != 0) abort();
    }
    free(text);
    return 0;
}
