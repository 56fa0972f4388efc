#pragma once
// Expression rules of the antispam database (section 8): a regular
// expression bound to a rule number and to locations of the mail, an
// optional negative expression from a look-ahead group, and the table of
// locations with the rules each one runs. Built once per engine, read-only
// afterwards; the matching registers belong to each scan.
//
// Also the seven built-in expressions of the mail reader and the header
// heuristics, compiled once per engine.

#include "codecs/regex/RegexPattern.h"
#include "codecs/regex/RegexSearch.h"
#include "filterlib/base/GrowArray.h"

class AntiSpamEngine;
struct AntiSpamScanContext;

struct ExpressionRule {
    u32 number;
    bool hasNegative;
    RegexPattern main;
    RegexPattern negative;
    char* text;  // the rule as written, for messages
};
struct ExpressionRuleTraits {
    static void Release(ExpressionRule*& rule);
    static void Construct(ExpressionRule** rule) { *rule = nullptr; }
};

// A location name with the rules it runs, in load order.
struct RuleLocation {
    char* name;
    GrowArray<ExpressionRule*> rules;
};
struct RuleLocationTraits {
    static void Release(RuleLocation*& location);
    static void Construct(RuleLocation** location) { *location = nullptr; }
};

// Expressions of a cost of 26 or more are not run over the body.
constexpr int kMaxBodyCost = 26;

class ExpressionRuleSet {
public:
    // Compiles the records of a section 8 buffer (number, flags, expression,
    // locations); a record that does not compile or expand is left out.
    // engine logs the rules dropped for the body. False when memory runs out.
    bool Load(const u8* data, u64 size, const AntiSpamEngine* engine);
    u64 RuleCount() const { return m_rules.Count(); }
    const GrowArray<RuleLocation*, RuleLocationTraits>& Locations() const { return m_locations; }

private:
    bool AddLocation(const char* name, ExpressionRule* rule);
    GrowArray<ExpressionRule*, ExpressionRuleTraits> m_rules;
    GrowArray<RuleLocation*, RuleLocationTraits> m_locations;
};

// Compiles one rule text (tags expanded when it begins with "/<inter ");
// null when it does not compile or does not fit the expansion buffer.
ExpressionRule* CompileExpressionRule(u32 number, u32 flags, const char* text);

// The rule's number when it matches text[0, length), else 0.
u32 MatchExpressionRule(const ExpressionRule* rule, RegexScratch* scratch, RegexRegisters* regs, const char* text,
                        u32 length);

// Stage 1050: every rule of every location over that location's texts.
void ApplyExpressionRules(AntiSpamScanContext* ctx);

// The built-in expressions, by number.
enum BuiltinExpression : u32 {
    kBuiltinMessageId = 0,
    kBuiltinHelo = 1,
    kBuiltinWeekday = 2,
    kBuiltinClientMessageId = 3,
    kBuiltinSuspiciousHeader = 4,
    kBuiltinImageContentId = 5,
    kBuiltinIpv4 = 6,
    kBuiltinCount = 7,
};

class BuiltinExpressions {
public:
    BuiltinExpressions();
    ~BuiltinExpressions();
    BuiltinExpressions(const BuiltinExpressions&) = delete;
    BuiltinExpressions& operator=(const BuiltinExpressions&) = delete;
    // Compiles all seven; false when one fails (memory).
    bool Compile();
    const RegexPattern* Get(BuiltinExpression n) const { return &m_patterns[n]; }

private:
    RegexPattern m_patterns[kBuiltinCount];
};

// Searches text with a built-in expression using the scan's registers; the
// match position or a negative value.
int SearchBuiltin(AntiSpamScanContext* ctx, BuiltinExpression n, const char* text);
