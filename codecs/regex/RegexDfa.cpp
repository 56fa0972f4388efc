#include "codecs/regex/RegexDfa.h"

#include <stdlib.h>
#include <string.h>

#include "codecs/regex/RegexSyntax.h"
#include "codecs/regex/RegexTables.h"

namespace {

constexpr u32 kNone = 0xFFFFFFFFu;
constexpr u32 kWords = REGEX_DFA_MAX_POSITIONS / 64;

// A set of byte-consuming places of the program.
struct Places {
    u64 w[kWords];
    bool Empty() const {
        for (u64 x : w)
            if (x) return false;
        return true;
    }
    void Add(const Places& o) {
        for (u32 i = 0; i < kWords; ++i) w[i] |= o.w[i];
    }
    bool operator==(const Places& o) const { return memcmp(w, o.w, sizeof w) == 0; }
};

// One node of the program's graph: an empty step to one or two others, a
// byte-consuming place, or the end of the program (a match).
struct Node {
    enum Kind : u8 { kEmpty, kConsume, kMatch } kind;
    u32 next[2];
    u32 nextCount;
    u32 place;  // index of a consuming node among the places
};

// Places reachable by empty steps, and whether a match is.
struct Closure {
    Places places;
    bool match;
};

class CDfaBuilder {
public:
    explicit CDfaBuilder(const RegexPattern* re) : m_re(re), m_prog(re->program), m_used(re->used) {}
    ~CDfaBuilder() {
        free(m_nodeAt);
        free(m_nodes);
        free(m_seen);
        free(m_stack);
        free(m_sets);
        free(m_match);
        free(m_hash);
    }
    CDfaBuilder(const CDfaBuilder&) = delete;
    CDfaBuilder& operator=(const CDfaBuilder&) = delete;

    RegexDfa* Build();

private:
    bool MakeNodes();
    bool KeepStringExits();
    bool Resolve(u32 offset, u32* node) const;
    bool AddConsume(u32 node, u32 next, const u8* accepts);
    Closure ClosureOf(u32 node);
    void MakeClasses();
    bool MakeTable(bool floating, u32** table, u32* start);
    u32 FindOrAdd(const Places& set, bool match, u32 capacity, u32* count);

    const RegexPattern* m_re;
    const u8* m_prog;
    u32 m_used;
    u32* m_nodeAt = nullptr;  // node of each operation's offset, kNone inside operands
    Node* m_nodes = nullptr;
    u32 m_nodeCount = 0;
    u32 m_end = 0;            // the match node at the program's end
    u32* m_seen = nullptr;    // closure walk: stamp per node
    u32 m_stamp = 0;
    u32* m_stack = nullptr;
    u32 m_places = 0;
    u64 m_accepts[REGEX_DFA_MAX_POSITIONS][4] = {};  // subject bytes each place consumes
    Closure m_after[REGEX_DFA_MAX_POSITIONS] = {};   // what follows each place
    Closure m_start = {};
    Places m_signature[256] = {};                    // places that consume each byte
    u32 m_classes = 0;
    u8 m_classOf[256] = {};
    u8 m_representative[256] = {};
    // States of the table being built, and their hash index.
    Places* m_sets = nullptr;
    bool* m_match = nullptr;
    u32* m_hash = nullptr;
    u32 m_hashMask = 0;
    u32 m_capacity = 0;  // states a table may have
};

bool CDfaBuilder::Resolve(u32 offset, u32* node) const {
    if (offset == m_used) {
        *node = m_end;
        return true;
    }
    if (offset > m_used || m_nodeAt[offset] == kNone)
        return false;
    *node = m_nodeAt[offset];
    return true;
}

bool CDfaBuilder::AddConsume(u32 node, u32 next, const u8* accepts) {
    if (m_places == REGEX_DFA_MAX_POSITIONS)
        return false;
    Node& n = m_nodes[node];
    n.kind = Node::kConsume;
    n.next[0] = next;
    n.nextCount = 1;
    n.place = m_places;
    for (u32 b = 0; b < 256; ++b)
        if (accepts[b])
            m_accepts[m_places][b / 64] |= u64(1) << (b % 64);
    m_places++;
    return true;
}

// Turns the program into the node graph. The matcher's run-time rewrites
// (maybe_pop_jump into a jump or pop_failure_jump, counters) keep every
// jump's target, so the graph of the program as compiled holds for them.
bool CDfaBuilder::MakeNodes() {
    m_nodeAt = static_cast<u32*>(malloc(m_used * sizeof(u32)));
    if (!m_nodeAt)
        return false;
    for (u32 p = 0; p < m_used; ++p) m_nodeAt[p] = kNone;
    for (u32 p = 0; p < m_used;) {
        const u8 op = m_prog[p];
        if (op > RegexOpLast || op == static_cast<u8>(RegexOp::duplicate))
            return false;
        const u32 size = 1 + RegexOperandBytes(m_prog, p);
        if (size > m_used - p)
            return false;
        m_nodeAt[p] = m_nodeCount;
        m_nodeCount += op == static_cast<u8>(RegexOp::exactn) && m_prog[p + 1] > 0 ? m_prog[p + 1] : 1;
        p += size;
    }
    m_end = m_nodeCount++;
    m_nodes = static_cast<Node*>(calloc(m_nodeCount, sizeof(Node)));
    m_seen = static_cast<u32*>(calloc(m_nodeCount, sizeof(u32)));
    m_stack = static_cast<u32*>(malloc(m_nodeCount * 2 * sizeof(u32)));
    if (!m_nodes || !m_seen || !m_stack)
        return false;
    m_nodes[m_end].kind = Node::kMatch;

    const u8* fold = m_re->foldTable;
    const u8* words = RegexWordTable();
    const u32 syntax = m_re->syntax;
    u8 accepts[256];
    for (u32 p = 0; p < m_used; p += 1 + RegexOperandBytes(m_prog, p)) {
        const u32 node = m_nodeAt[p];
        const u32 after = p + 1 + RegexOperandBytes(m_prog, p);
        const RegexOp op = static_cast<RegexOp>(m_prog[p]);
        // Jumps count from the end of their two offset bytes; read only
        // for the operations that have them.
        auto target = [&] { return static_cast<u32>(static_cast<i64>(p) + 3 + RegexGetNumber(m_prog + p + 1)); };
        u32 next = 0, other = 0;
        Node& n = m_nodes[node];
        n.kind = Node::kEmpty;
        n.nextCount = 1;
        switch (op) {
        case RegexOp::succeed:
            n.kind = Node::kMatch;
            n.nextCount = 0;
            break;
        case RegexOp::exactn: {
            const u32 count = m_prog[p + 1];
            if (count == 0) {
                if (!Resolve(after, &n.next[0]))
                    return false;
                break;
            }
            for (u32 i = 0; i < count; ++i) {
                for (u32 b = 0; b < 256; ++b)
                    accepts[b] = (fold ? fold[b] : b) == m_prog[p + 2 + i];
                if (i + 1 < count)
                    next = node + i + 1;
                else if (!Resolve(after, &next))
                    return false;
                if (!AddConsume(node + i, next, accepts))
                    return false;
            }
            break;
        }
        case RegexOp::anychar:
        case RegexOp::charset:
        case RegexOp::charset_not:
        case RegexOp::wordchar:
        case RegexOp::notwordchar:
            // The same byte tests as the matcher's.
            for (u32 b = 0; b < 256; ++b) {
                const u8 c = fold ? fold[b] : static_cast<u8>(b);
                if (op == RegexOp::anychar) {
                    accepts[b] = !((!(syntax & RE_DOT_NEWLINE) && c == '\n') || ((syntax & RE_DOT_NOT_NULL) && c == 0));
                } else if (op == RegexOp::wordchar || op == RegexOp::notwordchar) {
                    accepts[b] = (words[b] != 0) == (op == RegexOp::wordchar);
                } else {
                    const bool in = c < m_prog[p + 1] * 8u && (m_prog[p + 2 + c / 8] & (1 << (c % 8)));
                    accepts[b] = in != (op == RegexOp::charset_not);
                }
            }
            if (!Resolve(after, &next) || !AddConsume(node, next, accepts))
                return false;
            break;
        case RegexOp::jump:
        case RegexOp::jump_past_alt:
        case RegexOp::pop_failure_jump:
        case RegexOp::maybe_pop_jump:
        case RegexOp::dummy_failure_jump:
            if (!Resolve(target(), &n.next[0]))
                return false;
            break;
        case RegexOp::on_failure_jump:
        case RegexOp::on_failure_keep_string_jump:
        case RegexOp::succeed_n:  // counted repeats taken as unbounded
        case RegexOp::jump_n:
            if (!Resolve(after, &next) || !Resolve(target(), &other))
                return false;
            n.next[0] = next;
            n.next[1] = other;
            n.nextCount = 2;
            break;
        default:
            // Groups, no-ops, set_number_at, dummy failure points, and the
            // line, buffer and word assertions (taken as true).
            if (!Resolve(after, &n.next[0]))
                return false;
            break;
        }
    }
    return KeepStringExits();
}

// The failure point of on_failure_keep_string_jump resumes at its target
// with the subject position of the moment the loop after it fails, which
// may be after any number of passes: each single-step node of the loop gets
// a second way out to that target.
bool CDfaBuilder::KeepStringExits() {
    for (u32 p = 0; p < m_used; p += 1 + RegexOperandBytes(m_prog, p)) {
        if (m_prog[p] != static_cast<u8>(RegexOp::on_failure_keep_string_jump))
            continue;
        const u32 target = static_cast<u32>(static_cast<i64>(p) + 3 + RegexGetNumber(m_prog + p + 1));
        u32 exit = 0;
        if (target <= p || !Resolve(target, &exit))
            return false;
        for (u32 q = p + 3; q < target; q += 1 + RegexOperandBytes(m_prog, q)) {
            Node& n = m_nodes[m_nodeAt[q]];
            if (n.kind == Node::kEmpty && n.nextCount == 1) {
                n.next[1] = exit;
                n.nextCount = 2;
            }
        }
    }
    return true;
}

Closure CDfaBuilder::ClosureOf(u32 node) {
    Closure c = {};
    ++m_stamp;
    u32 used = 0;
    m_stack[used++] = node;
    m_seen[node] = m_stamp;
    while (used > 0) {
        const Node& n = m_nodes[m_stack[--used]];
        if (n.kind == Node::kMatch) {
            c.match = true;
            continue;
        }
        if (n.kind == Node::kConsume) {
            c.places.w[n.place / 64] |= u64(1) << (n.place % 64);
            continue;
        }
        for (u32 i = 0; i < n.nextCount; ++i) {
            const u32 to = n.next[i];
            if (m_seen[to] != m_stamp) {
                m_seen[to] = m_stamp;
                m_stack[used++] = to;
            }
        }
    }
    return c;
}

// Bytes that every place consumes alike share a class and one column of the
// tables.
void CDfaBuilder::MakeClasses() {
    for (u32 b = 0; b < 256; ++b)
        for (u32 pl = 0; pl < m_places; ++pl)
            if (m_accepts[pl][b / 64] & (u64(1) << (b % 64)))
                m_signature[b].w[pl / 64] |= u64(1) << (pl % 64);
    for (u32 b = 0; b < 256; ++b) {
        u32 k = 0;
        while (k < m_classes && !(m_signature[m_representative[k]] == m_signature[b])) ++k;
        if (k == m_classes)
            m_representative[m_classes++] = static_cast<u8>(b);
        m_classOf[b] = static_cast<u8>(k);
    }
}

u32 CDfaBuilder::FindOrAdd(const Places& set, bool match, u32 capacity, u32* count) {
    u64 h = match ? 0x9E3779B97F4A7C15ull : 0;
    for (u64 x : set.w) h = (h ^ x) * 0x100000001B3ull;
    for (u32 slot = static_cast<u32>(h ^ (h >> 29)) & m_hashMask;; slot = (slot + 1) & m_hashMask) {
        const u32 at = m_hash[slot];
        if (at == 0) {
            if (*count == capacity)
                return kNone;
            m_sets[*count] = set;
            m_match[*count] = match;
            m_hash[slot] = ++*count;
            return *count - 1;
        }
        if (m_match[at - 1] == match && m_sets[at - 1] == set)
            return at - 1;
    }
}

// Subset construction. The floating automaton adds the start places at
// every byte, so that a match may begin anywhere.
bool CDfaBuilder::MakeTable(bool floating, u32** table, u32* start) {
    const u32 capacity = m_capacity;
    memset(m_hash, 0, (m_hashMask + 1) * sizeof(u32));
    u32* t = static_cast<u32*>(malloc(static_cast<size_t>(capacity) * m_classes * sizeof(u32)));
    if (!t)
        return false;
    u32 count = 0;
    FindOrAdd(Places{}, false, capacity, &count);  // the dead state, 0
    const u32 first = FindOrAdd(m_start.places, m_start.match, capacity, &count);
    for (u32 k = 0; k < m_classes; ++k) t[k] = 0;
    for (u32 s = first; s < count; ++s) {
        for (u32 k = 0; k < m_classes; ++k) {
            Places next = floating ? m_start.places : Places{};
            bool match = false;
            const Places& sig = m_signature[m_representative[k]];
            for (u32 i = 0; i < kWords; ++i) {
                for (u64 bits = m_sets[s].w[i] & sig.w[i]; bits; bits &= bits - 1) {
                    const Closure& c = m_after[i * 64 + static_cast<u32>(__builtin_ctzll(bits))];
                    next.Add(c.places);
                    match |= c.match;
                }
            }
            const u32 to = FindOrAdd(next, match, capacity, &count);
            if (to == kNone) {
                free(t);
                return false;
            }
            t[s * m_classes + k] = to * m_classes | (match ? REGEX_DFA_ACCEPT : 0);
        }
    }
    u32* shrunk = static_cast<u32*>(realloc(t, static_cast<size_t>(count) * m_classes * sizeof(u32)));
    *table = shrunk ? shrunk : t;
    *start = first * m_classes;
    return true;
}

RegexDfa* CDfaBuilder::Build() {
    if (!m_prog || m_used == 0 || !MakeNodes())
        return nullptr;
    m_start = ClosureOf(0);
    // A pattern that matches the empty string matches everywhere: the
    // automaton could rule nothing out.
    if (m_start.match || m_places == 0)
        return nullptr;
    for (u32 node = 0; node < m_nodeCount; ++node)
        if (m_nodes[node].kind == Node::kConsume)
            m_after[m_nodes[node].place] = ClosureOf(m_nodes[node].next[0]);
    MakeClasses();
    m_capacity = REGEX_DFA_MAX_ENTRIES / m_classes;
    if (m_capacity < 2)
        return nullptr;
    u32 hashSize = 1;
    while (hashSize < m_capacity * 2) hashSize <<= 1;
    m_hashMask = hashSize - 1;
    m_sets = static_cast<Places*>(malloc(m_capacity * sizeof(Places)));
    m_match = static_cast<bool*>(malloc(m_capacity * sizeof(bool)));
    m_hash = static_cast<u32*>(malloc(hashSize * sizeof(u32)));
    RegexDfa* dfa = static_cast<RegexDfa*>(calloc(1, sizeof(RegexDfa)));
    if (!m_sets || !m_match || !m_hash || !dfa || !MakeTable(false, &dfa->anchored, &dfa->anchoredStart) ||
        !MakeTable(true, &dfa->floating, &dfa->floatingStart)) {
        RegexFreeDfa(&dfa);
        return nullptr;
    }
    dfa->classes = m_classes;
    memcpy(dfa->classOf, m_classOf, sizeof m_classOf);
    dfa->onlyFirstByte = -1;
    int firstBytes = 0;
    for (u32 b = 0; b < 256; ++b) {
        if (dfa->anchored[dfa->anchoredStart + m_classOf[b]] != 0) {
            dfa->firstByte[b] = 1;
            firstBytes++;
            dfa->onlyFirstByte = static_cast<int>(b);
        }
    }
    if (firstBytes != 1)
        dfa->onlyFirstByte = -1;
    return dfa;
}

}  // namespace

RegexDfa* RegexBuildDfa(const RegexPattern* re) {
    CDfaBuilder builder(re);
    return builder.Build();
}

void RegexFreeDfa(RegexDfa** dfa) {
    if (!*dfa)
        return;
    free((*dfa)->anchored);
    free((*dfa)->floating);
    free(*dfa);
    *dfa = nullptr;
}

int RegexDfaFirstEnd(const RegexDfa* dfa, const u8* subject, int from, int length) {
    const u32* t = dfa->floating;
    const u8* classOf = dfa->classOf;
    const u8* firstByte = dfa->firstByte;
    const u32 start = dfa->floatingStart;
    u32 state = start;
    for (int i = from; i < length; ++i) {
        // With no match under way, the bytes that cannot begin one leave
        // the state as it is: skip them in a loop without the table chain.
        if (state == start) {
            while (!firstByte[subject[i]])
                if (++i == length)
                    return -1;
        }
        const u32 e = t[state + classOf[subject[i]]];
        if (e & REGEX_DFA_ACCEPT)
            return i + 1;
        state = e;
    }
    return -1;
}

int RegexDfaLongestAt(const RegexDfa* dfa, const u8* subject, int at, int length, u64* steps) {
    const u32* t = dfa->anchored;
    const u8* classOf = dfa->classOf;
    const u64 room = *steps;
    const int limit = static_cast<u64>(length - at) > room ? at + static_cast<int>(room) : length;
    u32 state = dfa->anchoredStart;
    int longest = -1;
    int i = at;
    for (; i < limit; ++i) {
        const u32 e = t[state + classOf[subject[i]]];
        if (e == 0)
            break;
        if (e & REGEX_DFA_ACCEPT)
            longest = i + 1;
        state = e & ~REGEX_DFA_ACCEPT;
    }
    if (i == limit && limit < length) {
        *steps = 0;
        return -2;
    }
    *steps -= static_cast<u64>(i - at);
    return longest;
}
