/*
 * Checks the in-place sorts for numbers, strings and key-value pairs, together with the binary
 * searches that go with them. Results are compared with std::sort or tested for order between
 * neighbours. A search is only meaningful on an array sorted in the same mode, so each test sorts
 * first and then searches with the matching mode.
 */
#include "core/text/ArraySort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <strings.h>
#include <vector>

namespace {

TEST(SortU32, MatchesStdSortOnAwkwardInputs) {
    std::mt19937 rng(3);
    std::vector<std::vector<u32>> inputs;
    // Sizes 0 and 1 leave nothing to sort. Ordered, reversed, equal and three-valued inputs are
    // the ones where a partitioning sort tends to split badly or mishandle duplicates.
    for (u32 n : {0u, 1u, 2u, 7u, 8u, 9u, 100u, 5000u}) {
        std::vector<u32> random(n), sorted(n), reversed(n), equal(n, 42), few(n);
        for (u32 i = 0; i < n; i++) {
            random[i] = static_cast<u32>(rng());
            sorted[i] = i;
            reversed[i] = n - i;
            few[i] = rng() % 3;
        }
        inputs.insert(inputs.end(), {random, sorted, reversed, equal, few});
    }
    for (const auto& in : inputs) {
        std::vector<u32> got = in, want = in;
        SortU32(got.data(), static_cast<i64>(got.size()));
        std::sort(want.begin(), want.end());
        ASSERT_EQ(got, want) << "size " << in.size();
    }
}

TEST(SortStrings, CaseModesAndBinarySearch) {
    std::vector<const char*> words = {"delta", "Alpha",  "charlie", "bravo",
                                      "ECHO",  "alpha2", "Bravo"};
    std::vector<const char*> cs = words;
    SortStrings(cs.data(), static_cast<i64>(cs.size()), true);
    // By byte value capitals come first: Alpha, Bravo, ECHO, alpha2, bravo, charlie, delta.
    EXPECT_TRUE(std::is_sorted(cs.begin(), cs.end(),
                               [](const char* a, const char* b) { return strcmp(a, b) < 0; }));
    for (const char* w : words) {
        const char** hit = FindSortedString(cs.data(), static_cast<i64>(cs.size()), w, true);
        ASSERT_NE(hit, nullptr) << w;
        EXPECT_STREQ(*hit, w);
    }
    EXPECT_EQ(FindSortedString(cs.data(), static_cast<i64>(cs.size()), "echo", true), nullptr);

    // No two of these words differ by case alone, so the order is unambiguous: Alpha, bravo,
    // charlie, delta, ECHO.
    std::vector<const char*> ci = {"delta", "Alpha", "charlie", "bravo", "ECHO"};
    SortStrings(ci.data(), static_cast<i64>(ci.size()), false);
    EXPECT_TRUE(std::is_sorted(ci.begin(), ci.end(),
                               [](const char* a, const char* b) { return strcasecmp(a, b) < 0; }));
    const char** hit = FindSortedString(ci.data(), static_cast<i64>(ci.size()), "echo", false);
    ASSERT_NE(hit, nullptr);
    EXPECT_STREQ(*hit, "ECHO");
    EXPECT_EQ(FindSortedString(ci.data(), 0, "echo", false), nullptr);
    EXPECT_EQ(FindSortedString(ci.data(), -1, "echo", false), nullptr);
}

TEST(SortPairs, NumberKeysAreSignedAndUnknownModesChangeNothing) {
    std::mt19937 rng(5);
    std::vector<KeyValuePair> pairs(300);
    for (size_t i = 0; i < pairs.size(); i++) {
        // Shifting a 32-bit random number down by 2^31 gives keys from -2^31 to 2^31 - 1, so both
        // signs occur.
        pairs[i].key.number = static_cast<i64>(rng()) - (1ll << 31);
        // The value records the original position, which shows below whether a pair was moved.
        pairs[i].value = reinterpret_cast<void*>(i + 1);
    }
    pairs[7].key.number = -1; // would sort last as unsigned

    std::vector<KeyValuePair> untouched = pairs;
    SortPairs(untouched.data(), static_cast<i64>(untouched.size()), 3);
    for (size_t i = 0; i < pairs.size(); i++)
        EXPECT_EQ(untouched[i].value, pairs[i].value);

    SortPairs(pairs.data(), static_cast<i64>(pairs.size()), kPairKeyNumber);
    for (size_t i = 1; i < pairs.size(); i++)
        ASSERT_LE(pairs[i - 1].key.number, pairs[i].key.number);
    for (const KeyValuePair& p : pairs) {
        KeyValuePair* hit =
            FindPairByKey(pairs.data(), static_cast<i64>(pairs.size()), p, kPairKeyNumber);
        ASSERT_NE(hit, nullptr);
        // Only the key is compared, because random keys may repeat and the search may then return
        // another pair with the same key.
        EXPECT_EQ(hit->key.number, p.key.number);
    }
    KeyValuePair missing{};
    // 2^40 lies outside the generated range, so it cannot be present; a comparison cut to 32 bits
    // would see 0 instead.
    missing.key.number = 1ll << 40;
    EXPECT_EQ(FindPairByKey(pairs.data(), static_cast<i64>(pairs.size()), missing, kPairKeyNumber),
              nullptr);
}

TEST(SortPairs, TextKeysWithAndWithoutCase) {
    const char* names[] = {"Host", "accept", "Cookie", "via", "X-Forwarded-For", "age"};
    std::vector<KeyValuePair> pairs;
    for (const char* n : names) {
        KeyValuePair p{};
        p.key.text = n;
        pairs.push_back(p);
    }
    SortPairs(pairs.data(), static_cast<i64>(pairs.size()), kPairKeyNoCase);
    for (size_t i = 1; i < pairs.size(); i++)
        EXPECT_LT(strcasecmp(pairs[i - 1].key.text, pairs[i].key.text), 0);
    KeyValuePair key{};
    key.key.text = "COOKIE";
    KeyValuePair* hit =
        FindPairByKey(pairs.data(), static_cast<i64>(pairs.size()), key, kPairKeyNoCase);
    ASSERT_NE(hit, nullptr);
    EXPECT_STREQ(hit->key.text, "Cookie");

    // Sorting again is required before searching with case. The order so far is accept, age,
    // Cookie, Host, via, X-Forwarded-For, whereas by byte value Cookie, Host and X-Forwarded-For
    // come before the words in small letters.
    SortPairs(pairs.data(), static_cast<i64>(pairs.size()), kPairKeyCase);
    EXPECT_EQ(FindPairByKey(pairs.data(), static_cast<i64>(pairs.size()), key, kPairKeyCase),
              nullptr);
    key.key.text = "Cookie";
    EXPECT_NE(FindPairByKey(pairs.data(), static_cast<i64>(pairs.size()), key, kPairKeyCase),
              nullptr);
}

} // namespace
