#include "codecs/regex/RegexSearch.h"

#include <stdlib.h>
#include <string.h>

#include "codecs/regex/RegexDfa.h"
#include "codecs/regex/RegexMatcher.h"
#include "codecs/regex/RegexRequiredLiteral.h"
#include "core/containers/HeapCString.h"

void RegexScratchFree(RegexScratch* scratch) {
    free(scratch->programCopy.data);
    free(scratch->programUndo.data);
    free(scratch->registerBlock.data);
    free(scratch->failureStack.data);
    memset(scratch, 0, sizeof(*scratch));
}

int RegexSearch(const RegexPattern* re, RegexScratch* scratch, const char* subject, int length, int start,
                int range, RegexRegisters* regs) {
    if (!re->program)
        return -4;
    if (start < 0 || start > length)
        return -1;
    // No tried position may fall below 0 or beyond the length.
    i64 endpos = static_cast<i64>(start) + range;
    if (endpos < 0)
        range = -start;
    else if (endpos > length)
        range = length - start;
    if (re->startTable && !re->startTableComplete)
        return -2;
    // Every match contains the required literal, at or after its own start:
    // without it there, no tried position can match, and the matcher is not
    // started at all.
    // When that literal is the one byte that begins every match, the
    // forward scan for that byte below does the same job.
    const RegexDfa* dfa = re->dfa;
    const bool literalIsFirstByte = dfa && range > 0 && !re->foldTable && re->requiredLength == 1 &&
                                    re->program[re->requiredOffset] == dfa->onlyFirstByte;
    const int lowest = range < 0 ? start + range : start;
    if (!literalIsFirstByte &&
        !RegexSubjectHasRequiredLiteral(re, reinterpret_cast<const u8*>(subject) + lowest, length - lowest))
        return -1;

    scratch->stepsLeft = scratch->stepBudget ? scratch->stepBudget : RegexDefaultStepBudget(length);
    const u8* s = reinterpret_cast<const u8*>(subject);
    const u8* fold = re->foldTable;

    // A program anchored at the subject start can only match at 0, and a
    // literal run right after the anchor is checked without the matcher.
    if (re->used > 0 && re->program[0] == static_cast<u8>(RegexOp::begbuf) && range > 0) {
        if (start > 0)
            return -1;
        range = 0;
        if (re->used > 2 && re->program[1] == static_cast<u8>(RegexOp::exactn)) {
            int n = re->program[2];
            if (length < n)
                return -1;
            for (int i = 0; i < n; ++i) {
                u8 c = fold ? fold[s[i]] : s[i];
                if (c != re->program[3 + i])
                    return -1;
            }
        }
    }

    // The automaton rules out, in one table step per byte, a subject where
    // no match ends at all and each start position where none begins; the
    // matcher runs only where one may.
    if (dfa && range > 0 && dfa->onlyFirstByte < 0 && RegexDfaFirstEnd(dfa, s, start, length) < 0)
        return -1;
    const int onlyFirstByte = dfa ? dfa->onlyFirstByte : -1;

    const u8* table = re->startTable && !re->canBeEmpty ? re->startTable : nullptr;
    bool first = true;
    int longestEnd = -1;
    for (;;) {
        bool skip = false;
        if (onlyFirstByte >= 0 && range > 0 && start < length) {
            const void* hit = memchr(s + start, onlyFirstByte, static_cast<size_t>(range));
            const int to = hit ? static_cast<int>(static_cast<const u8*>(hit) - s) : start + range;
            range -= to - start;
            start = to;
        } else if (table && start < length) {
            if (range > 0) {
                int irange = range;
                const u8* d = s + start;
                while (range > 0 && !table[fold ? fold[*d] : *d]) {
                    ++d;
                    --range;
                }
                start += irange - range;
            } else {
                u8 c = s[start];
                if (!table[fold ? fold[c] : c])
                    skip = true;
            }
        }
        if (!skip) {
            if (range >= 0 && start == length && table)
                return -1;
            if (dfa) {
                longestEnd = RegexDfaLongestAt(dfa, s, start, length, &scratch->stepsLeft);
                if (longestEnd == -2)
                    return -2;
                skip = longestEnd < 0;
            }
        }
        if (!skip) {
            int val = RegexMatchAt(re, scratch, s, length, start, longestEnd, regs, first);
            first = false;
            if (val >= 0)
                return start;
            if (val == -2)
                return -2;
        }
        if (range == 0)
            break;
        if (range > 0) {
            --range;
            ++start;
        } else {
            ++range;
            --start;
        }
    }
    return -1;
}

bool RegexGetGroup(const RegexRegisters* regs, const char* subject, u32 index, char** text) {
    FreeHeapString(text);
    *text = g_SharedEmptyString;
    if (!regs->start || !regs->end || index >= regs->count)
        return false;
    i32 from = regs->start[index];
    i32 to = regs->end[index];
    if (from < 0 || to < from)
        return false;
    size_t n = static_cast<size_t>(to - from);
    char* copy = static_cast<char*>(malloc(((n + 1) | 15) + 1));
    if (!copy)
        return false;
    memcpy(copy, subject + from, n);
    copy[n] = 0;
    *text = copy;
    return true;
}
