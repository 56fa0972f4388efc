#include "filterlib/antispam/AntiSpamMeta.h"

#include "filterlib/antispam/AntiSpamScanContext.h"

bool CMetaCalc::NextToken(Token* token) {
    // The end of the stream reads as its end token.
    if (m_pos >= m_count) {
        *token = Token{kCalcEnd, 0};
        return true;
    }
    u32 code = m_tokens[m_pos++];
    if (code != kMetaRuleHit && code != kMetaLiteral) {
        *token = Token{code, 0};
        return true;
    }
    if (m_pos >= m_count)
        return false;
    u32 operand = m_tokens[m_pos++];
    int value = code == kMetaRuleHit ? (m_hits->IsHit(operand) ? 1 : 0) : static_cast<int>(operand);
    *token = Token{kCalcValue, value};
    return true;
}

void EvaluateMetaRules(AntiSpamScanContext* ctx) {
    const auto& rules = ctx->engine->MetaRules();
    for (u64 i = 0; i < rules.Count(); ++i) {
        const MetaRuleRecord* rule = rules[i];
        if (rule->disabled != 0)
            continue;
        // The tokens follow the record head inside the kept section, which
        // the loader checked; records there start on multiples of 4.
        CMetaCalc calc(reinterpret_cast<const u32*>(rule + 1), rule->length / 4, &ctx->hits);
        int value = 0;
        if (calc.Evaluate(&value) && value > 0)
            ctx->hits.Hit(rule->rule, nullptr);
    }
}
