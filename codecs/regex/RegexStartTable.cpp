#include "codecs/regex/RegexStartTable.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/regex/RegexSyntax.h"
#include "codecs/regex/RegexTables.h"

namespace {

constexpr u32 kInitialStack = 256;

// Walks every path of the program up to its first consuming operation. The
// targets still to visit sit on a growable stack; a target is stacked at
// most once per build, since the paths from one place are always the same,
// which keeps patterns such as ()?()?()?... from costing 2^n walks.
class CStartTableWalk {
public:
    explicit CStartTableWalk(RegexPattern* re) : m_re(re), m_prog(re->program), m_end(re->used) {}
    ~CStartTableWalk() {
        free(m_stack);
        free(m_seen);
    }
    CStartTableWalk(const CStartTableWalk&) = delete;
    CStartTableWalk& operator=(const CStartTableWalk&) = delete;

    int Run();

private:
    int PushTarget(u32 target);
    void MarkAll(bool (*pred)(int c, const u8* words));

    RegexPattern* m_re;
    const u8* m_prog;
    u32 m_end;
    u32* m_stack = nullptr;
    u32 m_size = 0;
    u32 m_used = 0;
    u8* m_seen = nullptr;
};

int CStartTableWalk::PushTarget(u32 target) {
    if (m_seen[target / 8] & (1 << (target % 8)))
        return 0;
    if (m_used == m_size) {
        if (m_size > REGEX_START_STACK_LIMIT)
            return -2;
        u32* grown = static_cast<u32*>(realloc(m_stack, 2 * static_cast<size_t>(m_size) * sizeof(u32)));
        if (!grown)
            return -2;
        m_stack = grown;
        m_size *= 2;
    }
    m_seen[target / 8] = static_cast<u8>(m_seen[target / 8] | (1 << (target % 8)));
    m_stack[m_used++] = target;
    return 0;
}

int CStartTableWalk::Run() {
    u8* table = m_re->startTable;
    const u8* words = RegexWordTable();
    memset(table, 0, 256);
    m_re->canBeEmpty = false;
    m_re->startTableComplete = true;

    m_stack = static_cast<u32*>(malloc(kInitialStack * sizeof(u32)));
    m_seen = static_cast<u8*>(calloc(m_end / 8 + 1, 1));
    if (!m_stack || !m_seen)
        return -2;
    m_size = kInitialStack;

    u32 p = 0;
    bool pathCanBeEmpty = true;
    bool inSucceedN = false;
    for (;;) {
        if (p >= m_end || m_prog[p] == static_cast<u8>(RegexOp::succeed)) {
            // End of this path: take up the next stacked branch.
            if (m_used == 0)
                break;
            m_re->canBeEmpty |= pathCanBeEmpty;
            pathCanBeEmpty = true;
            p = m_stack[--m_used];
            continue;
        }

        u8 op = m_prog[p++];
        switch (static_cast<RegexOp>(op)) {
        case RegexOp::duplicate:
            // What a back-reference matches is unknown here: searching must
            // try every position.
            m_re->canBeEmpty = true;
            return 0;

        case RegexOp::exactn:
            table[m_prog[p + 1]] = 1;
            break;

        case RegexOp::charset: {
            u32 bytes = m_prog[p++];
            for (u32 j = 0; j < bytes * 8; ++j)
                if (m_prog[p + j / 8] & (1 << (j % 8)))
                    table[j] = 1;
            break;
        }

        case RegexOp::charset_not: {
            u32 bytes = m_prog[p++];
            for (u32 j = bytes * 8; j < 256; ++j)
                table[j] = 1;
            for (u32 j = 0; j < bytes * 8; ++j)
                if (!(m_prog[p + j / 8] & (1 << (j % 8))))
                    table[j] = 1;
            break;
        }

        case RegexOp::wordchar:
            for (int j = 0; j < 256; ++j)
                if (words[j])
                    table[j] = 1;
            break;

        case RegexOp::notwordchar:
            for (int j = 0; j < 256; ++j)
                if (!words[j])
                    table[j] = 1;
            break;

        case RegexOp::anychar: {
            u8 newline = table[static_cast<u8>('\n')];
            memset(table, 1, 256);
            if (!(m_re->syntax & RE_DOT_NEWLINE))
                table[static_cast<u8>('\n')] = newline;
            else if (m_re->canBeEmpty)
                return 0;  // every byte is in already
            break;
        }

        case RegexOp::no_op:
        case RegexOp::begline:
        case RegexOp::endline:
        case RegexOp::begbuf:
        case RegexOp::endbuf:
        case RegexOp::wordbound:
        case RegexOp::notwordbound:
        case RegexOp::wordbeg:
        case RegexOp::wordend:
        case RegexOp::push_dummy_failure:
            continue;

        case RegexOp::jump_n:
        case RegexOp::pop_failure_jump:
        case RegexOp::maybe_pop_jump:
        case RegexOp::jump:
        case RegexOp::jump_past_alt:
        case RegexOp::dummy_failure_jump: {
            int j = RegexGetNumber(m_prog + p);
            p = static_cast<u32>(static_cast<int>(p) + 2 + j);
            if (j > 0)
                continue;
            // A backward jump ends a loop body that matched nothing; the loop
            // test it lands on has stacked its exit already, so go there.
            if (p >= m_end || (m_prog[p] != static_cast<u8>(RegexOp::on_failure_jump) &&
                               m_prog[p] != static_cast<u8>(RegexOp::succeed_n)))
                continue;
            p++;
            j = RegexGetNumber(m_prog + p);
            p = static_cast<u32>(static_cast<int>(p) + 2 + j);
            if (m_used > 0 && m_stack[m_used - 1] == p)
                m_used--;
            continue;
        }

        case RegexOp::succeed_n:
            if (RegexGetNumber(m_prog + p + 2) != 0) {
                p += 4;
                continue;
            }
            inSucceedN = true;
            [[fallthrough]];
        case RegexOp::on_failure_jump:
        case RegexOp::on_failure_keep_string_jump: {
            int j = RegexGetNumber(m_prog + p);
            p += 2;
            i64 target = static_cast<i64>(p) + j;
            if (target < m_end) {
                if (int rc = PushTarget(static_cast<u32>(target)))
                    return rc;
            } else {
                m_re->canBeEmpty = true;
            }
            if (inSucceedN) {
                p += 2;  // the count
                inSucceedN = false;
            }
            continue;
        }

        case RegexOp::set_number_at:
            p += 4;
            continue;

        case RegexOp::start_memory:
        case RegexOp::stop_memory:
            p += 2;
            continue;

        default:
            printf("abort is called\n");
            fflush(stdout);
            return -3;
        }

        // This path consumes a byte first: it cannot be empty.
        pathCanBeEmpty = false;
        p = m_end;
    }
    m_re->canBeEmpty |= pathCanBeEmpty;
    return 0;
}

// Looks the table up at the folded byte when the pattern folds case.
bool StartsWith(const RegexPattern* re, int b) {
    u8 at = re->foldTable ? re->foldTable[b] : static_cast<u8>(b);
    return re->startTable[at] != 0;
}

}  // namespace

int RegexBuildStartTable(RegexPattern* re) {
    CStartTableWalk walk(re);
    int rc = walk.Run();
    if (rc != 0) {
        // A table cut short would skip positions where a match begins.
        memset(re->startTable, 1, 256);
        re->canBeEmpty = true;
        re->startTableComplete = true;
    }
    return rc;
}

int RegexStartByteCount(const RegexPattern* re) {
    if (!re->startTable)
        return 256;
    int count = 0;
    for (int b = 0; b < 256; ++b)
        if (StartsWith(re, b))
            count++;
    return count;
}

int RegexStartShare(const RegexPattern* re) {
    if (!re->startTable)
        return 100;
    int sum = 0;
    for (int b = 0; b < 256; ++b)
        if (StartsWith(re, b))
            sum += RegexStartWeight(static_cast<u8>(b));
    return (sum * 100 / 8) / 235;
}

int RegexCost(const RegexPattern* re) {
    return RegexStartShare(re);
}
