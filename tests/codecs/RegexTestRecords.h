/*
 * Ties the release of a compiled pattern and of a search's buffers to scope, so a test that leaves
 * early still frees both. Compilation runs in a constructor, which cannot return its result, so
 * that is kept in rc.
 */
#pragma once
// Records the regular-expression tests share: a compiled pattern, and one
// search with its own scratch and registers.

#include <cstdlib>
#include <string>

#include "codecs/regex/RegexPattern.h"
#include "codecs/regex/RegexSearch.h"

struct RegexTestSearch {
    RegexScratch scratch{};
    RegexRegisters regs{};
    RegexTestSearch() = default;
    ~RegexTestSearch() {
        RegexScratchFree(&scratch);
        // The register arrays must come from the malloc family, since they are released here with
        // free.
        free(regs.start);
        free(regs.end);
    }
    // A copy would hold the same pointers, and both destructors would free them.
    RegexTestSearch(const RegexTestSearch&) = delete;
    RegexTestSearch& operator=(const RegexTestSearch&) = delete;
    int Run(const RegexPattern* re, const std::string& subject, int start, int range) {
        return RegexSearch(re, &scratch, subject.data(), static_cast<int>(subject.size()), start, range, &regs);
    }
};

struct RegexTestCompiled {
    RegexPattern re;
    int rc;
    RegexTestCompiled(const std::string& pattern, u32 syntax, u32 flags = 0) {
        RegexInit(&re);
        rc = RegexCompile(&re, pattern.data(), static_cast<i64>(pattern.size()), syntax, flags);
    }
    ~RegexTestCompiled() { RegexFree(&re); }
    RegexTestCompiled(const RegexTestCompiled&) = delete;
    RegexTestCompiled& operator=(const RegexTestCompiled&) = delete;
};
