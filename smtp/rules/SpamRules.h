#pragma once
// The administrator's spam rules of a scan setting: an ordered list of
// (field, value, result) rules. The first rule that matches a mail decides
// its spam verdict: "always" spam, "possible" possible spam, "never" clean.
// Patterns are matched with FindPatternNoCase; header values and body lines
// come from mails (untrusted) and are cut to 32766 characters.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class CCfgTree;
class CMimeMail;

// Scores of a rule.
constexpr u32 kSpamNever = 0;
constexpr u32 kSpamPossible = 1;
constexpr u32 kSpamAlways = 2;

class SpamRule {
public:
    // True when the field name equals text without regard to ASCII case.
    bool FieldIs(const char* text) const;
    // True when this rule matches the mail with its envelope.
    bool Matches(const CMimeMail& mail, const char* envelopeFrom, const CMyStringListT& envelopeTo) const;

    FString_G field;  // as written; terminated
    FString_G value;  // as written; terminated
    u32 score = kSpamNever;
};

class SpamRuleList {
public:
    SpamRuleList() = default;
    ~SpamRuleList();
    SpamRuleList(const SpamRuleList&) = delete;
    SpamRuleList& operator=(const SpamRuleList&) = delete;

    // Reads the rules of the "spamrules" sub-tree (null: none), ordered by
    // their section names (ASCII, without regard to case). A rule whose
    // result is not "always", "possible" or "never" is left out, with
    // "Invalid score '%s' specified for spamrule %s" as a warning in the
    // global log. Always succeeds.
    bool Load(const CCfgTree* rules);
    // The first rule that matches, or null.
    const SpamRule* FindMatch(const CMimeMail& mail, const char* envelopeFrom, const CMyStringListT& envelopeTo) const;

    u32 Count() const { return m_count; }
    const SpamRule* At(u32 index) const { return m_rules[index]; }

private:
    SpamRule** m_rules = nullptr;
    u32 m_count = 0;
    u32 m_capacity = 0;
};

// ASCII case-insensitive order of names, for sorting section and value
// names of the configuration.
int CompareNamesNoCase(void* context, const char* a, const char* b);
