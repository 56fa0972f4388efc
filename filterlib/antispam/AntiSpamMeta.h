#pragma once
// Meta rules (section 13): compiled expressions over the rules a scan has
// hit, evaluated when the result is requested.

#include "filterlib/antispam/AntiSpamHits.h"
#include "filterlib/antispam/AntiSpamTables.h"
#include "filterlib/base/CMyCalculator.h"

// Token codes of a meta stream beside the calculator's operators.
constexpr u32 kMetaRuleHit = 100;  // followed by a rule number
constexpr u32 kMetaLiteral = 101;  // followed by a value

// Evaluates one meta stream of count u32 tokens against the hits.
class CMetaCalc : public CMyCalculator<int, 256> {
public:
    CMetaCalc(const u32* tokens, u32 count, const ScanHits* hits) : m_tokens(tokens), m_count(count), m_hits(hits) {}

protected:
    bool NextToken(Token* token) override;

private:
    const u32* m_tokens;
    u32 m_count;
    u32 m_pos = 0;
    const ScanHits* m_hits;
};

struct AntiSpamScanContext;

// Stage 1130: every enabled meta rule in section order; a value above 0
// hits the meta rule's number, visible to the meta rules after it.
void EvaluateMetaRules(AntiSpamScanContext* ctx);
