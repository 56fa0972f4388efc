#pragma once
// The filter library's own SPF check: the service's evaluation (CSpfCheck)
// with the terms of a record chosen by the kind of the record rather than
// by the include depth. An included record loses its terms qualified "-",
// "~" or "?"; a redirect target keeps all of its terms, also inside an
// include, so that its "-all" still fails a client there. Its result texts
// end with 8 = "error".

#include "net/spf/CSpfCheck.h"

// "nospf", "unknown", "neutral", "softfail", "pass", "fail", "neutral_all",
// "pass_all", and "error" for 8 and above (or below 0).
const char* FilterSpfResultName(i32 code);

class FilterSpfCheck : public CSpfCheck {
protected:
    bool KeepsTerm(const char* term, u32 kind, bool recursion) const override;
    void TraceAdd(u32 kind, bool recursion, const char* terms) override;
    const char* ResultName(i32 code) const override { return FilterSpfResultName(code); }
};
