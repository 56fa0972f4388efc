// libFuzzer target: the first input byte picks the syntax and the compile
// flags, the bytes up to the first zero byte are the pattern and the rest is
// the subject. A compiled pattern is searched forwards and backwards under
// a step budget; results must be in range, registers must lie inside the
// subject, and group copies must hold exactly the register's bytes.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/regex/RegexPattern.h"
#include "codecs/regex/RegexSearch.h"
#include "core/containers/HeapCString.h"

namespace {

const u32 kSyntaxes[] = {
    REGEX_SYNTAX_PERL,        REGEX_SYNTAX_AWK,  REGEX_SYNTAX_GNU_AWK,  REGEX_SYNTAX_POSIX_AWK,
    REGEX_SYNTAX_GREP,        REGEX_SYNTAX_EGREP, REGEX_SYNTAX_POSIX_EGREP,
    REGEX_SYNTAX_PERL | RE_NO_POSIX_BACKTRACKING,
};

void CheckResult(int rc, int start, int range, int length, const RegexRegisters& regs, const char* subject) {
    if (rc == -1 || rc == -2)
        return;
    int low = range < 0 ? start + range : start;
    int high = range < 0 ? start : start + range;
    if (rc < 0 || rc < low || rc > high || rc > length)
        abort();
    if (regs.count == 0 || regs.start[0] != rc || regs.end[0] < rc || regs.end[0] > length)
        abort();
    char* text = nullptr;
    for (u32 i = 0; i < regs.count; ++i) {
        bool matched = regs.start[i] >= 0;
        if (matched && (regs.end[i] < regs.start[i] || regs.end[i] > length))
            abort();
        if (!matched && regs.end[i] != -1)
            abort();
        bool got = RegexGetGroup(&regs, subject, i, &text);
        if (got != matched)
            abort();
        size_t n = matched ? static_cast<size_t>(regs.end[i] - regs.start[i]) : 0;
        if (strlen(text) > n || (got && memcmp(text, subject + regs.start[i], n) != 0))
            abort();
    }
    FreeHeapString(&text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    u32 syntax = kSyntaxes[data[0] % (sizeof(kSyntaxes) / sizeof(kSyntaxes[0]))];
    u32 flags = (data[0] >> 4) & 0xB;  // no text copy needed
    const char* rest = reinterpret_cast<const char*>(data + 1);
    size_t restLen = size - 1;
    const char* zero = static_cast<const char*>(memchr(rest, 0, restLen));
    size_t patternLen = zero ? static_cast<size_t>(zero - rest) : restLen;
    const char* subject = zero ? zero + 1 : rest + restLen;
    int length = static_cast<int>(restLen - patternLen - (zero ? 1 : 0));

    RegexPattern re;
    RegexInit(&re);
    if (RegexCompile(&re, rest, static_cast<i64>(patternLen), syntax, flags) != 0) {
        RegexFree(&re);
        return 0;
    }
    RegexScratch scratch{};
    scratch.stepBudget = 200000;  // keeps nested loops from stalling the fuzzer
    RegexRegisters regs{};
    int rc = RegexSearch(&re, &scratch, subject, length, 0, length, &regs);
    CheckResult(rc, 0, length, length, regs, subject);
    rc = RegexSearch(&re, &scratch, subject, length, length, -length, &regs);
    CheckResult(rc, length, -length, length, regs, subject);
    // The same scratch without registers, from the middle.
    rc = RegexSearch(&re, &scratch, subject, length, length / 2, length, nullptr);
    if (rc < -2 || rc > length)
        abort();
    RegexScratchFree(&scratch);
    free(regs.start);
    free(regs.end);
    RegexFree(&re);
    return 0;
}
