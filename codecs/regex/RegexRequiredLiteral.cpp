#include "codecs/regex/RegexRequiredLiteral.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Whether the end of the program (a match) can be reached from the start
// without passing the operation at blocked. Every operation's successors are
// taken generously (a conditional jump both ways, counted loops both ways),
// so a "no" is certain: each match then passes blocked. seen and stack are
// the caller's scratch of end + 1 entries.
bool EndReachableWithout(const u8* prog, u32 end, u32 blocked, u8* seen, u32* stack) {
    memset(seen, 0, end + 1);
    u32 used = 0;
    auto visit = [&](i64 target) {
        if (target < 0 || target > end) target = end;  // out of range: count it as the end
        if (static_cast<u32>(target) == blocked || seen[target]) return;
        seen[target] = 1;
        stack[used++] = static_cast<u32>(target);
    };
    visit(0);
    while (used > 0) {
        const u32 p = stack[--used];
        if (p >= end || prog[p] == static_cast<u8>(RegexOp::succeed)) return true;
        const u32 next = p + 1 + RegexOperandBytes(prog, p);
        // Jumps count from the end of their two offset bytes; only read for
        // the operations that have them.
        auto target = [&] { return static_cast<i64>(p) + 3 + RegexGetNumber(prog + p + 1); };
        switch (static_cast<RegexOp>(prog[p])) {
        case RegexOp::jump:
        case RegexOp::jump_past_alt:
        case RegexOp::pop_failure_jump:
        case RegexOp::maybe_pop_jump:
        case RegexOp::dummy_failure_jump:
            visit(target());
            break;
        case RegexOp::on_failure_jump:
        case RegexOp::on_failure_keep_string_jump:
        case RegexOp::succeed_n:
        case RegexOp::jump_n:
            visit(target());
            visit(next);
            break;
        default:
            visit(next);
            break;
        }
    }
    return false;
}

} // namespace

void RegexFindRequiredLiteral(RegexPattern* re) {
    re->requiredOffset = 0;
    re->requiredLength = 0;
    const u8* prog = re->program;
    const u32 end = re->used;
    if (prog == nullptr || end == 0 || end > REGEX_REQUIRED_SCAN_LIMIT) return;
    u8* seen = static_cast<u8*>(malloc(end + 1));
    u32* stack = static_cast<u32*>(malloc((end + 1) * sizeof(u32)));
    if (seen != nullptr && stack != nullptr) {
        for (u32 p = 0; p < end; p += 1 + RegexOperandBytes(prog, p)) {
            if (prog[p] > RegexOpLast) break;  // not a program this walk knows
            if (prog[p] != static_cast<u8>(RegexOp::exactn) || prog[p + 1] <= re->requiredLength) continue;
            if (!EndReachableWithout(prog, end, p, seen, stack)) {
                re->requiredOffset = p + 2;
                re->requiredLength = prog[p + 1];
            }
        }
    }
    free(seen);
    free(stack);
}

bool RegexSubjectHasRequiredLiteral(const RegexPattern* re, const u8* subject, int length) {
    const u32 n = re->requiredLength;
    if (n == 0) return true;
    if (length < 0 || static_cast<u32>(length) < n) return false;
    const u8* literal = re->program + re->requiredOffset;
    const u8* fold = re->foldTable;
    if (fold == nullptr) return memmem(subject, static_cast<size_t>(length), literal, n) != nullptr;
    // Folded comparison: a byte starts a candidate when it folds to the
    // literal's first byte.
    const u8* last = subject + length - n;
    for (const u8* s = subject; s <= last; ++s) {
        if (fold[*s] != literal[0]) continue;
        u32 i = 1;
        while (i < n && fold[s[i]] == literal[i]) ++i;
        if (i == n) return true;
    }
    return false;
}
