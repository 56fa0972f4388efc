// libFuzzer target: compiles arbitrary bytes as a pattern under every named
// syntax (and a few extra bit mixes), with the compile flags taken from the
// first input byte. A compile must return a code from 0 to 16, leave the
// buffer empty after an error, and never crash or leak.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "codecs/regex/RegexPattern.h"

namespace {

const u32 kSyntaxes[] = {
    REGEX_SYNTAX_PERL,  REGEX_SYNTAX_AWK,       REGEX_SYNTAX_GNU_AWK,
    REGEX_SYNTAX_POSIX_AWK, REGEX_SYNTAX_GREP,  REGEX_SYNTAX_EGREP,
    REGEX_SYNTAX_POSIX_EGREP, REGEX_SYNTAX_DOS,
    REGEX_SYNTAX_EGREP | RE_CONTEXT_INVALID_OPS | RE_INTERVALS | RE_NO_BK_BRACES,
    REGEX_SYNTAX_GREP | RE_LIMITED_OPS | RE_NO_POSIX_BACKTRACKING,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    u32 flags = size > 0 ? data[0] & 0xF : 0;
    const char* text = reinterpret_cast<const char*>(size > 0 ? data + 1 : data);
    i64 length = size > 0 ? static_cast<i64>(size - 1) : 0;
    RegexPattern re;
    RegexInit(&re);
    for (u32 syntax : kSyntaxes) {
        int rc = RegexCompile(&re, text, length, syntax, flags);
        if (rc < 0 || rc > 16)
            abort();
        if (rc != 0 && (re.program != nullptr || re.text != nullptr || re.startTable != nullptr))
            abort();
        if (rc == 0 && re.used > re.allocated)
            abort();
        RegexStartByteCount(&re);
        RegexStartShare(&re);
    }
    RegexFree(&re);
    return 0;
}
