/*
 * Overrides the base SPF check's hooks for filtering a record's terms, tracing them and naming
 * results.
 */
#include "filterlib/antispam/FilterSpfCheck.h"

const char* FilterSpfResultName(i32 code) {
    static const char* const kNames[] = {"nospf", "unknown", "neutral", "softfail",
                                         "pass",  "fail",    "neutral_all", "pass_all"};
    return code >= 0 && code < 8 ? kNames[code] : "error";
}

bool FilterSpfCheck::KeepsTerm(const char* term, u32 kind, bool) const {
    // Only kind 1, an include, loses terms: "-all" is dropped, "+all" or a bare "a" stays.
    return kind != 1 || (term[0] != '-' && term[0] != '~' && term[0] != '?');
}

void FilterSpfCheck::TraceAdd(u32 kind, bool, const char* terms) {
    static const char* const kKinds[] = {"firstspf", "include", "redirect"};
    Trace("add(%s) spf %s", kKinds[kind < 3 ? kind : 0], terms);
}
