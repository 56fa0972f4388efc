/*
 * Checks a doubly linked list of strings: adding and removing, storage of binary text, sorting
 * with a caller's comparison, and splitting text into tokens. MyStringListTContents is the common
 * check, since it reads the list in both directions and so catches a wrong prev link that a
 * forward walk would miss. Expected results come from standard containers, a table of token cases,
 * or a limit on the number of comparisons.
 */
#include "core/containers/CMyStringListT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace {

using StringNode = CMyStringListT::Node;

// Walks the list both ways and checks the links against the count.
std::vector<std::string> MyStringListTContents(const CMyStringListT& l) {
    std::vector<std::string> out;
    const StringNode* prev = nullptr;
    for (const StringNode* n = l.head; n; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        out.push_back(n->Text());
        prev = n;
    }
    EXPECT_EQ(l.tail, prev);
    EXPECT_EQ(l.count, out.size());
    std::vector<std::string> back;
    for (const StringNode* n = l.tail; n; n = n->prev)
        back.push_back(n->Text());
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, out);
    return out;
}

TEST(CMyStringListT, AddAndRemoveFollowAStdListModel) {
    std::mt19937 rng(1);
    CMyStringListT l;
    // nodes and where run in parallel: the same index names one string in the list and in the
    // model. Storing iterators works because those of a std::list stay valid while other elements
    // are inserted or erased.
    std::vector<StringNode*> nodes;
    std::list<std::string> model;
    std::vector<std::list<std::string>::iterator> where;
    for (int step = 0; step < 2000; step++) {
        // About two steps in three add, so the list keeps growing while removals hit random
        // places. An empty list always adds, which also keeps the remainder below from dividing by
        // zero.
        if (nodes.empty() || rng() % 3 != 0) {
            std::string text = "t" + std::to_string(step);
            // Even steps pass a length of 2 although the text goes on, so step 1234 must store
            // just t1. The model text is cut in the same way on the next line.
            StringNode* n = (step % 2) ? l.AddTail(text.c_str()) : l.AddTail(text.data(), 2);
            if (step % 2 == 0) text.resize(2);
            ASSERT_NE(n, nullptr);
            nodes.push_back(n);
            where.push_back(model.insert(model.end(), text));
        } else {
            size_t i = rng() % nodes.size();
            l.RemoveAt(nodes[i]);
            model.erase(where[i]);
            nodes.erase(nodes.begin() + static_cast<long>(i));
            where.erase(where.begin() + static_cast<long>(i));
        }
        if (step % 100 == 0) {
            ASSERT_EQ(MyStringListTContents(l), std::vector<std::string>(model.begin(), model.end()))
                << "step " << step;
        }
    }
    ASSERT_EQ(MyStringListTContents(l), std::vector<std::string>(model.begin(), model.end()));
    l.RemoveAll();
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
}

TEST(CMyStringListT, AddTailKeepsBinaryBytesAndZeroTerminates) {
    CMyStringListT l;
    StringNode* n = l.AddTail("ab\0cd", 5);
    ASSERT_NE(n, nullptr);
    // Six bytes are compared: the five given, including the zero in the middle, and the terminator
    // added behind them.
    EXPECT_EQ(memcmp(n->Text(), "ab\0cd", 6), 0);
    StringNode* e = l.AddTail("", 0);
    EXPECT_STREQ(e->Text(), "");
}

// The context must point to an int, as it is counted up without a null check.
int CompareText(void* context, const char* a, const char* b) {
    ++*static_cast<int*>(context);
    return strcmp(a, b);
}

TEST(CMyStringListT, SortOrdersAndRelinks) {
    std::mt19937 rng(2);
    for (size_t n : {0u, 1u, 2u, 3u, 17u, 1000u}) {
        CMyStringListT l;
        std::vector<std::string> model;
        for (size_t i = 0; i < n; i++) {
            // The numbers are compared as text, so 10 comes before 9, and std::sort on strings
            // gives the same order. Having 50 possible values makes the long lists full of
            // duplicates.
            std::string s = std::to_string(rng() % 50);
            l.AddTail(s.c_str());
            model.push_back(s);
        }
        int calls = 0;
        // Lists of 0 or 1 strings return their count without calling the comparison; a completed
        // sort returns 0.
        EXPECT_EQ(l.Sort(CompareText, &calls), n < 2 ? static_cast<i64>(n) : 0);
        std::sort(model.begin(), model.end());
        ASSERT_EQ(MyStringListTContents(l), model) << n;
        if (n < 2) {
            EXPECT_EQ(calls, 0);
        }
    }
}

TEST(CMyStringListT, SortOfSortedInputStaysNearNLogN) {
    CMyStringListT l;
    for (int i = 0; i < 20000; i++) {
        char buf[16];
        // The zero padding makes text order equal to numeric order, so the input is already
        // sorted.
        snprintf(buf, sizeof buf, "%08d", i);
        l.AddTail(buf);
    }
    int calls = 0;
    l.Sort(CompareText, &calls);
    // 20000 times log2 of 20000 is roughly 286000, so the limit of 800000 leaves ample room and is
    // still far below quadratic growth.
    EXPECT_LT(calls, 20000 * 40); // a first-element pivot would need ~2e8
}

std::vector<std::string> Tokens(const char* text, const char* seps, const char* trim,
                                bool dropEmpty, u64* added = nullptr) {
    CMyStringListT l;
    // A string already in the list shows that AddTokens appends to what is there and counts just
    // its own additions. It is taken out again before the result is returned.
    l.AddTail("before");
    u64 n = l.AddTokens(text, seps, trim, dropEmpty);
    if (added) *added = n;
    std::vector<std::string> out = MyStringListTContents(l);
    EXPECT_EQ(n + 1, out.size());
    out.erase(out.begin());
    return out;
}

TEST(CMyStringListT, AddTokensSplitsTrimsAndDrops) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        // Every character is a separator of its own. An empty set leaves the text as one token.
        const char* seps;
        // Characters stripped from both ends of a token, also when it was quoted. Null and an
        // empty string strip nothing.
        const char* trim;
        // Neighbouring separators yield no token in either mode: a,,d gives a and d. Empty tokens
        // arise from empty quotes or from trimming, and those are what this flag drops.
        bool dropEmpty;
        // A closing quote ends its token without needing a separator, so "q"rest,x gives q, rest
        // and x.
        V want;
    } cases[] = {
        {"a,,d", ",", "", false, {"a", "d"}},
        {"a,,b,", ",", nullptr, false, {"a", "b"}},
        {",,a", ",", "", true, {"a"}},
        {"\"x y\" z", " ", "", true, {"x y", "z"}},
        {"\"\"", ",", "", false, {""}},
        {"\"\"", ",", "", true, {}},
        {"a, ,b", ",", " ", false, {"a", "", "b"}},
        {"a, ,b", ",", " ", true, {"a", "b"}},
        {" a ; b ", ";", " ", true, {"a", "b"}},
        {"ab\"c d", " ", "", false, {"ab\"c", "d"}},    // a quote inside a token is ordinary
        {"\"open, end", ",", "", false, {"open, end"}}, // unclosed quote runs to the end
        {"\"q\"rest,x", ",", "", false, {"q", "rest", "x"}},
        {"a b\tc", " \t", "", false, {"a", "b", "c"}},
        {"", ",", "", false, {}},
        {"abc", "", "", false, {"abc"}},
        {"\" a \"", ",", " ", true, {"a"}},
    };
    int i = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(Tokens(c.text, c.seps, c.trim, c.dropEmpty), c.want)
            << "case " << i << ": " << c.text;
        i++;
    }
    CMyStringListT l;
    // Null text counts as no tokens and is not an error.
    EXPECT_EQ(l.AddTokens(nullptr, ",", "", false), 0u);
}

} // namespace

namespace {

// Says "less" to everything, even to an element compared with itself.
int AlwaysLess(void* context, const char*, const char*) {
    ++*static_cast<int*>(context);
    return -1;
}

// A comparison that contradicts itself must not make the sort leave the
// node array; every node is still linked exactly once.
TEST(CMyStringListT, SortSurvivesAnInconsistentComparison) {
    CMyStringListT l;
    std::vector<std::string> model;
    for (int i = 0; i < 3000; i++) {
        model.push_back(std::to_string(i));
        l.AddTail(model.back().c_str());
    }
    int calls = 0;
    EXPECT_EQ(l.Sort(AlwaysLess, &calls), 0);
    std::vector<std::string> got = MyStringListTContents(l);
    // The resulting order means nothing with such a comparison, so both sides are sorted and just
    // the set of strings is compared.
    std::sort(got.begin(), got.end());
    std::sort(model.begin(), model.end());
    EXPECT_EQ(got, model);
}

} // namespace
