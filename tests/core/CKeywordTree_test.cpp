#include "core/strings/CKeywordTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "DeathTesting.h"
#include "support/HttpHeaderNames.h"

namespace {

// The folding rule, written independently of the tree: 0x40-0x5F and
// 0xC0-0xDF move up by 0x20.
std::string Folded(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        unsigned char b = static_cast<unsigned char>(c);
        if ((b >= 0x40 && b <= 0x5F) || (b >= 0xC0 && b <= 0xDF)) c = static_cast<char>(b + 0x20);
    }
    return out;
}

int LookupExact(const CKeywordTree& tree, const std::string& key) {
    const char* cursor = key.c_str();
    return tree.Lookup(cursor, false);
}

// Prefix lookup; consumed receives how far the key cursor moved on a hit.
int LookupPrefix(const CKeywordTree& tree, const std::string& key, size_t* consumed) {
    const char* cursor = key.c_str();
    int rc = tree.Lookup(cursor, true);
    *consumed = static_cast<size_t>(cursor - key.c_str());
    return rc;
}

class HeaderTree : public ::testing::Test {
protected:
    void SetUp() override { tree.LoadKeywords(kHttpHeaderNames, kHttpHeaderCount); }
    CKeywordTree tree;
};

// Expected results of a header-tree lookup: exact and prefix number, and
// where the prefix lookup leaves the key cursor.
struct Case {
    const char* key;
    int exact;
    int prefix;
    size_t consumed;
};

} // namespace

TEST_F(HeaderTree, FindsEveryNameInAnyCase) {
    for (size_t row = 0; row < kHttpHeaderCount; ++row) {
        std::string name = kHttpHeaderNames[row];
        std::string lower = name, upper = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        for (const std::string& key : {name, lower, upper}) {
            EXPECT_EQ(LookupExact(tree, key), static_cast<int>(row)) << key;
            size_t consumed = 0;
            EXPECT_EQ(LookupPrefix(tree, key + ": value", &consumed), static_cast<int>(row)) << key;
            EXPECT_EQ(consumed, key.size()) << key;
        }
    }
}

TEST_F(HeaderTree, PrefixAndExactModes) {
    const Case cases[] = {
        {"content-LENGTH: 10", -1, 8, 14},
        {"Content-Lengthy", -1, 8, 14},
        {"Content-Len", -1, -1, 0},
        {"Content-", -1, -1, 0},
        {"Content-Rangefoo", -1, 17, 13},
        {"RANGE:bytes=0-", -1, 16, 5},
        {"If-Range:", -1, 19, 8},
        {"keep-alive\t300", -1, 20, 10},
        {"x-vez-protocol", 10, 10, 14},
        {"X-VEZ-Forwarded-Fo", -1, -1, 0},
        {"X-Forwarded-For", 11, 11, 15},
        {"Accept: */*", -1, -1, 0},
        {"", -1, -1, 0},
        {"Hostx", -1, 1, 4},
        {"H", -1, -1, 0},
        {"(ost", -1, -1, 0},   // same table slot as 'h', other byte
        {"Dat\xc5", -1, -1, 0},  // 0xC5 folds to 0xE5, not to 'e'
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LookupExact(tree, c.key), c.exact) << c.key;
        size_t consumed = 0;
        int rc = LookupPrefix(tree, c.key, &consumed);
        EXPECT_EQ(rc, c.prefix) << c.key;
        if (rc >= 0) {
            EXPECT_EQ(consumed, c.consumed) << c.key;
        }
    }
}

TEST_F(HeaderTree, NoProperPrefixOfANameIsFound) {
    for (const char* name : kHttpHeaderNames) {
        std::string full = name;
        for (size_t n = 0; n < full.size(); ++n) {
            std::string part = full.substr(0, n);
            size_t consumed;
            EXPECT_EQ(LookupExact(tree, part), -1) << part;
            EXPECT_EQ(LookupPrefix(tree, part, &consumed), -1) << part;
        }
    }
}

TEST_F(HeaderTree, FirstAndRestAsTheParserUsesThem) {
    const char* key = "Proxy-Authorization: Basic x";
    char* node = nullptr;
    ASSERT_EQ(tree.LookupFirst(key, node), 0);
    char** slot = reinterpret_cast<char**>(1);
    EXPECT_EQ(tree.LookupRest(key, node, true, &slot), 13);
    EXPECT_STREQ(key, ": Basic x");
    EXPECT_EQ(slot, nullptr);

    // A byte of an occupied chain that no node begins with: the miss names
    // the empty link word where the key would go.
    key = "(abc";
    ASSERT_EQ(tree.LookupFirst(key, node), 0);
    EXPECT_EQ(tree.LookupRest(key, node, false, &slot), -1);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot, nullptr);

    // Parting from a node inside its text: no slot.
    key = "Hoax";
    ASSERT_EQ(tree.LookupFirst(key, node), 0);
    EXPECT_EQ(tree.LookupRest(key, node, true, &slot), -1);
    EXPECT_EQ(slot, nullptr);
    EXPECT_STREQ(key, "ax");

    // An empty first-level entry.
    key = "&x";
    EXPECT_EQ(tree.LookupFirst(key, node), -1);
}

TEST(CKeywordTree, AnyInsertionOrderGivesTheSameAnswers) {
    std::mt19937 rng(5110);
    std::vector<size_t> order(kHttpHeaderCount);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int round = 0; round < 50; ++round) {
        std::shuffle(order.begin(), order.end(), rng);
        CKeywordTree tree;
        for (size_t row : order) ASSERT_EQ(tree.Insert(kHttpHeaderNames[row], row), 0);
        for (size_t row = 0; row < kHttpHeaderCount; ++row) {
            EXPECT_EQ(LookupExact(tree, kHttpHeaderNames[row]), static_cast<int>(row))
                << "round " << round << " " << kHttpHeaderNames[row];
        }
    }
}

TEST(CKeywordTree, RandomKeywordSetsAgreeWithAMapModel) {
    // Keywords over a tiny alphabet share long prefixes, so nodes are split
    // again and again; the '$' at the end keeps the set free of prefixes.
    std::mt19937 rng(1104);
    const char alphabet[] = "abAB@`";
    auto randomText = [&](size_t maxLen) {
        std::string s;
        size_t len = rng() % (maxLen + 1);
        for (size_t i = 0; i < len; ++i) s += alphabet[rng() % (sizeof alphabet - 1)];
        return s;
    };
    for (int round = 0; round < 40; ++round) {
        CKeywordTree tree;
        std::map<std::string, int> model;  // folded keyword -> number
        for (int i = 0; i < 100; ++i) {
            std::string keyword = randomText(10) + "$";
            int number = static_cast<int>(rng() % 256);
            auto known = model.find(Folded(keyword));
            ASSERT_EQ(tree.Insert(keyword.c_str(), number), 0) << keyword;
            if (known == model.end()) model[Folded(keyword)] = number;
            // An insertion of a known keyword changes nothing.
            ASSERT_EQ(LookupExact(tree, keyword), model[Folded(keyword)]) << keyword;
        }
        for (const auto& [keyword, number] : model) ASSERT_EQ(LookupExact(tree, keyword), number);
        for (int q = 0; q < 2000; ++q) {
            std::string key = randomText(12);
            if (rng() % 2) key += "$" + randomText(2);
            int exact = -1, prefix = -1;
            size_t prefixLen = 0;
            for (const auto& [keyword, number] : model) {
                if (Folded(key) == keyword) exact = number;
                if (Folded(key).compare(0, keyword.size(), keyword) == 0) {
                    prefix = number;
                    prefixLen = keyword.size();
                }
            }
            EXPECT_EQ(LookupExact(tree, key), exact) << "round " << round << " key " << key;
            size_t consumed = 0;
            EXPECT_EQ(LookupPrefix(tree, key, &consumed), prefix) << "round " << round << " key " << key;
            if (prefix >= 0) {
                EXPECT_EQ(consumed, prefixLen) << key;
            }
        }
    }
}

TEST(CKeywordTree, RefusesWhatWouldBreakTheTree) {
    CKeywordTree tree;
    ASSERT_EQ(tree.Insert("Content-Length", 8), 0);
    ASSERT_EQ(tree.Insert("Content-Type", 7), 0);
    u32 free = tree.FreeBytes();
    const struct {
        const char* keyword;
        u64 value;
    } refused[] = {
        {"Content", 1},             // a prefix of a keyword, ends inside a node
        {"Content-", 1},            // ends exactly where a table continues
        {"Content-Length-X", 1},    // a keyword is its prefix
        {"Other", 256},             // not a small number
        {"", 1},                    // empty
    };
    for (const auto& r : refused) {
        EXPECT_EQ(tree.Insert(r.keyword, r.value), CKeywordTree::kFailed) << r.keyword;
        EXPECT_EQ(tree.FreeBytes(), free) << r.keyword;
    }
    // Known already: nothing happens, the first number stays.
    EXPECT_EQ(tree.Insert("CONTENT-LENGTH", 9), 0);
    EXPECT_EQ(tree.FreeBytes(), free);
    EXPECT_EQ(LookupExact(tree, "content-length"), 8);
    EXPECT_EQ(LookupExact(tree, "Content-Type"), 7);
    EXPECT_EQ(LookupExact(tree, "Content"), -1);
    EXPECT_EQ(LookupExact(tree, "Content-Length-X"), -1);
}

TEST(CKeywordTree, AFullArenaRefusesInsertionsAndKeepsTheTree) {
    CKeywordTree tree;
    std::vector<std::string> inserted;
    const std::string tail(1500, 'x');
    // Keywords with a shared first byte, so that the arena fills through
    // splits as well as through plain nodes.
    for (int i = 0;; ++i) {
        std::string keyword = std::string(1, static_cast<char>('a' + i % 3)) +
                              static_cast<char>('a' + i / 3 % 26) + static_cast<char>('a' + i / 78) +
                              tail;
        u32 free = tree.FreeBytes();
        int rc = tree.Insert(keyword.c_str(), i % 256);
        if (rc == CKeywordTree::kFailed) {
            EXPECT_EQ(tree.FreeBytes(), free);
            EXPECT_LT(free, 2 * 1600u);
            EXPECT_EQ(LookupExact(tree, keyword), -1);
            break;
        }
        ASSERT_EQ(rc, 0);
        inserted.push_back(keyword);
    }
    EXPECT_GE(inserted.size(), 35u);
    // Fill the last bytes exactly with keywords whose first bytes ('0', '1',
    // ...) begin no other keyword, so each one is a single new node.
    for (char first = '0'; tree.FreeBytes() > 0; ++first) {
        u32 nodeBytes = std::min(tree.FreeBytes(), 1520u);
        ASSERT_GE(nodeBytes, 24u);
        std::string keyword = first + std::string(nodeBytes - 16 - 1 - 1, 'f');
        ASSERT_EQ(tree.Insert(keyword.c_str(), 1), 0) << keyword.size();
        inserted.push_back(keyword);
    }
    // Every path of an insertion must now fail without writing: an empty
    // first-level entry, a new node at the end of a chain, a split.
    for (const char* keyword : {"z-first", "!chain", "aaz-split"}) {
        EXPECT_EQ(tree.Insert(keyword, 2), CKeywordTree::kFailed) << keyword;
        EXPECT_EQ(tree.FreeBytes(), 0u) << keyword;
        EXPECT_EQ(LookupExact(tree, keyword), -1) << keyword;
    }
    for (size_t i = 0; i < inserted.size(); ++i) EXPECT_GE(LookupExact(tree, inserted[i]), 0) << i;
}

class KeywordTreeSelfCheck : public DeathTesting {};

TEST_F(KeywordTreeSelfCheck, AKeywordNotFoundWithItsNumberStopsTheProcess) {
    // The message goes to standard output; the child sends that to stderr,
    // where the death test looks.
    const char* duplicate[] = {"Host", "Date", "host"};
    EXPECT_EXIT(
        {
            DisableCoreFile();
            dup2(2, 1);
            CKeywordTree tree;
            tree.LoadKeywords(duplicate, 3);
        },
        ::testing::KilledBySignal(SIGABRT),
        "ERROR: 'host' not properly found \\(phase 1\\)\\..*fatal stop: keyword tree self-check failed");

    const char* prefixed[] = {"Range", "Range-X"};
    EXPECT_EXIT(
        {
            DisableCoreFile();
            dup2(2, 1);
            CKeywordTree tree;
            tree.LoadKeywords(prefixed, 2);
        },
        ::testing::KilledBySignal(SIGABRT), "ERROR: 'Range-X' not properly found \\(phase 1\\)");

    // Numbers end at 255: a 257th keyword cannot be stored.
    static std::vector<std::string> many;
    static std::vector<const char*> names;
    for (int i = 0; i < 257; ++i) many.push_back("k" + std::to_string(i) + "$");
    for (const std::string& s : many) names.push_back(s.c_str());
    EXPECT_EXIT(
        {
            DisableCoreFile();
            dup2(2, 1);
            CKeywordTree tree;
            tree.LoadKeywords(names.data(), 257);
        },
        ::testing::KilledBySignal(SIGABRT), "ERROR: 'k256\\$' not properly found \\(phase 1\\)");
}

TEST_F(KeywordTreeSelfCheck, TheHeaderNamesPassIt) {
    CKeywordTree tree;
    tree.LoadKeywords(kHttpHeaderNames, kHttpHeaderCount);
    EXPECT_EQ(LookupExact(tree, "Keep-Alive"), 20);
    EXPECT_GT(tree.FreeBytes(), CKeywordTree::kArenaBytes / 2);
}
