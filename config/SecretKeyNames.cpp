/*
 * Decides by suffix and substring tests that ignore case whether a key name marks a secret; names
 * come with a length and need no terminating zero.
 */
#include "config/SecretKeyNames.h"

#include <string.h>
#include <strings.h>

namespace {

bool EndsWithNoCase(const char* text, u64 length, const char* suffix) {
    const u64 n = strlen(suffix);
    return length >= n && strncasecmp(text + length - n, suffix, n) == 0;
}

bool ContainsNoCase(const char* text, u64 length, const char* word) {
    const u64 n = strlen(word);
    // Written as i + n <= length because length - n would wrap for a name shorter than the word.
    for (u64 i = 0; i + n <= length; ++i)
        if (strncasecmp(text + i, word, n) == 0) return true;
    return false;
}

}  // namespace

bool IsSecretKeyName(const char* name, u64 length) {
    return EndsWithNoCase(name, length, "pass") || EndsWithNoCase(name, length, "passwd") ||
           ContainsNoCase(name, length, "password") || ContainsNoCase(name, length, "secret");
}
