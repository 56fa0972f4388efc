/*
 * Exercises a chained hash table with text or fixed-length binary keys, from sizing and entry
 * layout up to long random runs. Three helpers look at the table from outside: Iterate follows
 * GetFirst and GetNext, while MaxChain and UsedBuckets walk the bucket heads to judge how well
 * keys spread. Init has to succeed before a table accepts entries, and its arguments are the
 * bucket request, the case-sensitivity switch, the entry limit and the key length, where -1
 * selects zero-terminated text. The larger tests compare results with a standard container or with
 * values derived from the loop index.
 */
#include "core/containers/CMyHashTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Entry = CMyHashTable::Entry;

// Takes valueSize bytes as they are, so a terminator that was stored as part of the value is part
// of the result too.
std::string ValueOf(const Entry* e) { return std::string(static_cast<const char*>(e->value), e->valueSize); }

u64 MaxChain(const CMyHashTable& t) {
    u64 longest = 0;
    for (u64 i = 0; i < t.GetBucketCount(); i++) {
        u64 n = 0;
        for (Entry* e = t.GetBucketHead(i); e; e = e->next) n++;
        longest = std::max(longest, n);
    }
    return longest;
}

u64 UsedBuckets(const CMyHashTable& t) {
    u64 used = 0;
    for (u64 i = 0; i < t.GetBucketCount(); i++) used += t.GetBucketHead(i) != nullptr;
    return used;
}

std::vector<Entry*> Iterate(const CMyHashTable& t) {
    std::vector<Entry*> out;
    // GetNext takes the pointer by reference and moves it on, leaving null after the last entry,
    // which ends the loop.
    for (Entry* e = t.GetFirst(); e; t.GetNext(e)) out.push_back(e);
    return out;
}

TEST(CMyHashTable, InitRoundsBucketCountDownToPowerOfTwoWithinLimits) {
    struct Case {
        u64 requested;
        // The expected count is the largest power of two not above the request, held between 16
        // and 2^25. So 1000 gives 512, 31 gives 16, and 2^30 is cut to 2^25.
        u64 buckets;
    } cases[] = {{0, 16}, {16, 16}, {31, 16}, {32, 32}, {1000, 512}, {u64(1) << 30, u64(1) << 25}};
    for (const Case& c : cases) {
        CMyHashTable t;
        ASSERT_TRUE(t.Init(c.requested, 1, 100, -1)) << "request " << c.requested;
        EXPECT_EQ(t.GetBucketCount(), c.buckets) << "request " << c.requested;
        EXPECT_EQ(t.GetCount(), 0u);
        EXPECT_EQ(t.GetFirst(), nullptr);
    }
}

TEST(CMyHashTable, UnusableBeforeInitAndAfterBadKeyLength) {
    CMyHashTable t;
    EXPECT_EQ(t.Set("a", "x", 2), nullptr);
    EXPECT_EQ(t.Find("a"), nullptr);
    EXPECT_FALSE(t.Remove("a", nullptr));
    EXPECT_EQ(t.GetFirst(), nullptr);
    EXPECT_EQ(t.GetAt(0), nullptr);
    // Zero and -2 are both refused: a key length is either -1 for text or a positive byte count.
    // The failed calls leave the table as unusable as before the first Init.
    EXPECT_FALSE(t.Init(16, 1, 10, 0));
    EXPECT_FALSE(t.Init(16, 1, 10, -2));
    EXPECT_EQ(t.Set("a", "x", 2), nullptr);
    // A later good Init makes it usable, and Init again drops the content.
    ASSERT_TRUE(t.Init(16, 1, 10, -1));
    ASSERT_NE(t.Set("a", "x", 2), nullptr);
    t.SetFlags(CMyHashTable::kKeepExisting);
    ASSERT_TRUE(t.Init(64, 1, 10, -1));
    EXPECT_EQ(t.GetCount(), 0u);
    EXPECT_EQ(t.GetFlags(), 0u);
    EXPECT_EQ(t.Find("a"), nullptr);
}

TEST(CMyHashTable, EntryLayoutKeyAreaAndValueArea) {
    CMyHashTable t;
    ASSERT_TRUE(t.Init(16, 1, 100, -1));
    struct Case {
        const char* key;
        // The key area holds the text and its terminator, rounded up to a multiple of 4. "abc"
        // needs 4 bytes and gets 4, while "abcd" needs 5 and gets 8.
        i32 keySize;
    } cases[] = {{"", 4}, {"abc", 4}, {"abcd", 8}, {"abcdefg", 8}, {"abcdefgh", 12}};
    for (const Case& c : cases) {
        Entry* e = t.Set(c.key, "val", 4);
        ASSERT_NE(e, nullptr) << c.key;
        EXPECT_EQ(e->keySize, c.keySize) << c.key;
        EXPECT_STREQ(e->Key(), c.key);
        EXPECT_EQ(e->value, e->Key() + c.keySize) << "value follows the key area for " << c.key;
        EXPECT_EQ(e->valueSize, 4);
        EXPECT_STREQ(static_cast<char*>(e->value), "val");
        EXPECT_EQ(t.Find(c.key), e);
    }
    // A null value with a size leaves the area for the caller to fill.
    Entry* e = t.Set("fill", nullptr, 8);
    ASSERT_NE(e, nullptr);
    memcpy(e->value, "12345678", 8);
    EXPECT_EQ(ValueOf(t.Find("fill")), "12345678");
}

TEST(CMyHashTable, SetUpdatesInPlaceWhenValueFitsAndReplacesOtherwise) {
    CMyHashTable t;
    ASSERT_TRUE(t.Init(16, 1, 100, -1));
    // The first value fixes the size of the area at 20 bytes. Later values up to that size are
    // written in place, so pointers to the entry stay good; a larger one moves the key to a new
    // entry and old pointers must be dropped.
    Entry* first = t.Set("k", "aaaaaaaaaaaaaaaaaaaa", 20);
    ASSERT_NE(first, nullptr);

    Entry* smaller = t.Set("k", "bbbbbbbbbb", 10);
    EXPECT_EQ(smaller, first) << "a 10-byte value fits the 20-byte area";
    EXPECT_EQ(smaller->valueSize, 10);
    EXPECT_EQ(ValueOf(smaller), "bbbbbbbbbb");

    ASSERT_NE(t.Set("k2", "zzzzz", 5), nullptr);
    Entry* five = t.Find("k2");
    Entry* bigger = t.Set("k2", "0123456789", 10);
    ASSERT_NE(bigger, nullptr);
    EXPECT_NE(bigger, five) << "a 10-byte value over 5 bytes makes a new entry";
    EXPECT_EQ(t.Find("k2"), bigger);
    EXPECT_EQ(ValueOf(bigger), "0123456789");
    EXPECT_EQ(t.GetCount(), 2u);

    // A value of size 0 stores the pointer itself; Remove hands it back.
    static int object;
    Entry* p = t.Set("ptr", &object, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->value, &object);
    EXPECT_EQ(p->valueSize, 0);
    void* out = nullptr;
    // Remove reports the stored pointer through its second argument, which may be null when the
    // caller has no use for it. The object itself stays with the caller, as the static variable
    // here shows.
    EXPECT_TRUE(t.Remove("ptr", &out));
    EXPECT_EQ(out, &object);
    EXPECT_FALSE(t.Remove("ptr", &out));
    EXPECT_EQ(t.GetCount(), 2u);
}

TEST(CMyHashTable, ReplacementMayTakeKeyAndValueFromTheOldEntry) {
    CMyHashTable t;
    // Case sensitivity is off, because the second Set below spells the key in lower case and must
    // still reach the same entry.
    ASSERT_TRUE(t.Init(16, 0, 100, -1));
    Entry* e = t.Set("Some-Header-Name", "ab", 3);
    ASSERT_NE(e, nullptr);
    // The key lives inside the entry that is being replaced.
    std::string big(100, 'x');
    // Set has to finish reading the key before it releases the old entry, since the argument
    // points into that entry's own key area. The value grows from 3 to 100 bytes, which forces the
    // replacement.
    Entry* n = t.Set(e->Key(), big.data(), big.size());
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->Key(), "Some-Header-Name");
    EXPECT_EQ(ValueOf(n), big);
    // An in-place update from an overlapping part of its own value.
    Entry* same = t.Set("some-header-name", static_cast<char*>(n->value) + 10, 50);
    EXPECT_EQ(same, n);
    EXPECT_EQ(ValueOf(same), std::string(50, 'x'));
    EXPECT_EQ(t.GetCount(), 1u);
}

TEST(CMyHashTable, EntryLimitAndKeepExistingFlag) {
    CMyHashTable t;
    ASSERT_TRUE(t.Init(16, 1, 2, -1));
    ASSERT_NE(t.Set("a", "1111", 4), nullptr);
    ASSERT_NE(t.Set("b", "2222", 4), nullptr);
    EXPECT_EQ(t.Set("c", "3333", 4), nullptr) << "limit reached";
    EXPECT_EQ(t.Find("c"), nullptr);
    EXPECT_NE(t.Set("a", "99", 2), nullptr) << "existing key, value fits";
    // Twenty bytes do not fit the 4-byte area, so a new entry is made while the table is already
    // at its limit of 2. The limit counts keys, and the number of keys does not change.
    Entry* grown = t.Set("b", "a much longer value", 20);
    ASSERT_NE(grown, nullptr) << "replacing an existing key never passes the limit";
    EXPECT_EQ(t.GetCount(), 2u);

    // A value too large for an entry fails and leaves the old entry whole.
    EXPECT_EQ(t.Set("a", nullptr, u64(1) << 40), nullptr);
    EXPECT_EQ(ValueOf(t.Find("a")), "99");
    EXPECT_EQ(t.GetCount(), 2u);

    // With this flag Set refuses a key that is present, even when the value would fit. Once "a"
    // has been removed the same call succeeds, as the key is absent and the count is back below
    // the limit.
    t.SetFlags(CMyHashTable::kKeepExisting);
    EXPECT_EQ(t.Set("a", "77", 2), nullptr);
    EXPECT_EQ(ValueOf(t.Find("a")), "99");
    EXPECT_TRUE(t.Remove("a", nullptr));
    EXPECT_NE(t.Set("a", "77", 2), nullptr);
}

TEST(CMyHashTable, SetTextResults) {
    CMyHashTable t;
    ASSERT_TRUE(t.Init(16, 0, 2, -1));
    static int object;
    // This entry takes one of the two places before the cases run. The rows share one table and
    // depend on their order: "k" fills the second place, so the last row finds the table full.
    ASSERT_NE(t.Set("ptr", &object, 0), nullptr);

    struct Case {
        const char* key;
        const char* text;
        u32 flags;
        int rc;
        const char* stored;
    } cases[] = {
        {"k", "yes", 0, -1, "yes"},                  // absent: added
        {"K", "Yes", 0, 0, "yes"},                   // equal without case: nothing written
        {"k", "no", 0, 1, "no"},                     // different: replaced in place
        {"k", "a longer text", 0, 1, "a longer text"},  // different: replaced by a new entry
        {"k", "other", CMyHashTable::kKeepExisting, 1, "a longer text"},  // kept
        {"ptr", "text", 0, -1, "text"},              // held a pointer, no value
        {"new", "x", 0, -2, nullptr},                // limit of 2 reached: not stored
    };
    int i = 0;
    for (const Case& c : cases) {
        t.SetFlags(c.flags);
        EXPECT_EQ(t.SetText(c.key, c.text), c.rc) << "case " << i;
        Entry* e = t.Find(c.key);
        if (c.stored) {
            ASSERT_NE(e, nullptr) << "case " << i;
            EXPECT_STREQ(static_cast<char*>(e->value), c.stored) << "case " << i;
            // SetText stores the terminator as well, so "yes" has a valueSize of 4.
            EXPECT_EQ(e->valueSize, static_cast<i32>(strlen(c.stored) + 1)) << "case " << i;
        } else {
            EXPECT_EQ(e, nullptr) << "case " << i;
        }
        i++;
    }
    EXPECT_EQ(t.GetCount(), 2u);
}

TEST(CMyHashTable, CaseInsensitiveTablesFoldOnlyAsciiLetters) {
    CMyHashTable nocase, exact;
    ASSERT_TRUE(nocase.Init(1024, 0, 1000, -1));
    ASSERT_TRUE(exact.Init(1024, 1, 1000, -1));
    ASSERT_NE(nocase.Set("Content-Type", "text/plain", 11), nullptr);
    ASSERT_NE(exact.Set("Content-Type", "text/plain", 11), nullptr);
    EXPECT_NE(nocase.Find("content-type"), nullptr);
    EXPECT_NE(nocase.Find("CONTENT-TYPE"), nullptr);
    EXPECT_EQ(exact.Find("content-type"), nullptr);
    EXPECT_NE(exact.Find("Content-Type"), nullptr);
    // Spellings that compare equal must also hash alike, or Find would search the wrong bucket.
    // The hash and the bucket index are checked separately from the lookups above.
    EXPECT_EQ(CMyHashTable::HashTextNoCase("Content-Type", 12), CMyHashTable::HashTextNoCase("content-type", 12));
    EXPECT_EQ(nocase.BucketOf("Content-Type"), nocase.BucketOf("cONTENT-tYPE"));

    // Bytes above 0x7F do not fold: "\xC0" and "\xE0" are two keys.
    ASSERT_NE(nocase.Set("caf\xC0", "1", 2), nullptr);
    ASSERT_NE(nocase.Set("caf\xE0", "2", 2), nullptr);
    // The length 2 is spelled out because the stored value is the digit plus its terminator, and
    // ValueOf returns both bytes.
    EXPECT_EQ(ValueOf(nocase.Find("CAF\xC0")), std::string("1", 2));
    EXPECT_EQ(ValueOf(nocase.Find("CAF\xE0")), std::string("2", 2));
    EXPECT_TRUE(nocase.Remove("CONTENT-type", nullptr));
    EXPECT_EQ(nocase.GetCount(), 2u);
}

TEST(CMyHashTable, NoCaseKeysDifferingInOneByteStayApartAtEveryLength) {
    // Every length and position, so that each part of the word-wise compare
    // (whole words, tails of 1..3 and 4..7 bytes) must see the difference.
    const std::string base = "abcdefghijklmnopqrstuvwx";
    for (size_t len = 1; len <= base.size(); len++) {
        CMyHashTable t;
        ASSERT_TRUE(t.Init(64, 0, 1000, -1));
        std::string k = base.substr(0, len);
        ASSERT_NE(t.Set(k.c_str(), nullptr, 0), nullptr);
        for (size_t pos = 0; pos < len; pos++) {
            std::string v = k;
            v[pos] = '#';
            // Looked up before it is added, so a match could only be the base key or a variant
            // changed at an earlier position. After the loop the table holds the base and one
            // variant per position, len + 1 keys.
            EXPECT_EQ(t.Find(v.c_str()), nullptr) << "length " << len << " position " << pos;
            ASSERT_NE(t.Set(v.c_str(), nullptr, 0), nullptr);
        }
        EXPECT_EQ(t.GetCount(), len + 1) << "length " << len;
        std::string upper = k;
        for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        // The upper-case spelling has to find the base key among all its near twins, and Key still
        // returns the text as first stored.
        Entry* e = t.Find(upper.c_str());
        ASSERT_NE(e, nullptr) << "length " << len;
        EXPECT_EQ(std::string(e->Key()), k);
        EXPECT_EQ(t.Find((k + "a").c_str()), nullptr) << "a longer key is another key";
        if (len > 1) {
            EXPECT_EQ(t.Find(k.substr(0, len - 1).c_str()), nullptr) << "a shorter key too";
        }
    }
}

TEST(CMyHashTable, NoCaseHashAgreesWithCLocaleTolowerForEveryByte) {
    // The no-case hash must equal the exact hash of the text lowered by the
    // C library's tolower, for every byte value in every position of a word.
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; round++) {
        size_t len = rng() % 40;
        std::string s(len, '\0');
        for (char& c : s) c = static_cast<char>(rng() % 256);
        // The first 256 rounds plant the round number as a byte, so coverage does not rest on
        // chance alone: round 65 with length 10 puts 'A' at position 5. The length test also
        // avoids a remainder by zero.
        if (round < 256 && len > 0) s[round % len] = static_cast<char>(round);
        std::string lowered = s;
        for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        ASSERT_EQ(CMyHashTable::HashTextNoCase(s.data(), s.size()), CMyHashTable::HashText(lowered.data(), lowered.size()))
            << "round " << round;
    }
}

TEST(CMyHashTable, BinaryKeysOfAnyLength) {
    for (i32 keyLength : {1, 3, 4, 16}) {
        CMyHashTable t;
        // A positive key length makes the table compare exactly that many bytes, so zero bytes
        // inside a key do not end it. keySize is then the plain length, without the rounding used
        // for text.
        ASSERT_TRUE(t.Init(64, 1, 10000, keyLength));
        // Keys with zero bytes that differ only in their last byte.
        std::vector<std::string> keys;
        for (int i = 0; i < 256; i++) {
            std::string k(keyLength, '\0');
            k.back() = static_cast<char>(i);
            keys.push_back(k);
            ASSERT_NE(t.Set(k.data(), &i, sizeof(i)), nullptr) << "length " << keyLength << " key " << i;
        }
        EXPECT_EQ(t.GetCount(), 256u) << "length " << keyLength;
        for (int i = 0; i < 256; i++) {
            Entry* e = t.Find(keys[i].data());
            ASSERT_NE(e, nullptr) << "length " << keyLength << " key " << i;
            EXPECT_EQ(e->keySize, keyLength);
            EXPECT_EQ(memcmp(e->Key(), keys[i].data(), keyLength), 0);
            int v;
            // Copied out with memcpy, so nothing is assumed about the alignment of the value area.
            memcpy(&v, e->value, sizeof(v));
            EXPECT_EQ(v, i);
        }
        EXPECT_LE(MaxChain(t), 12u) << "length " << keyLength;
        // Removes the even keys, then checks that their odd neighbours survive, including those
        // that shared a chain with a removed entry.
        for (int i = 0; i < 256; i += 2) EXPECT_TRUE(t.Remove(keys[i].data(), nullptr));
        for (int i = 0; i < 256; i++) EXPECT_EQ(t.Find(keys[i].data()) != nullptr, i % 2 == 1);
    }
}

TEST(CMyHashTable, IterationVisitsEachEntryOnceInBucketOrderNewestFirst) {
    CMyHashTable t;
    ASSERT_TRUE(t.Init(16, 1, 1000, -1));
    std::unordered_map<std::string, int> order;
    for (int i = 0; i < 30; i++) {  // below the growth point: 16 buckets, chains of several
        std::string k = "key" + std::to_string(i);
        ASSERT_NE(t.Set(k.c_str(), &i, sizeof(i)), nullptr);
        order[k] = i;
    }
    ASSERT_EQ(t.GetBucketCount(), 16u);
    std::vector<Entry*> seen = Iterate(t);
    ASSERT_EQ(seen.size(), 30u);
    std::set<std::string> distinct;
    for (size_t i = 0; i < seen.size(); i++) {
        distinct.insert(seen[i]->Key());
        // GetAt counts in the same order as the iteration, so index i must give the very entry
        // seen at step i, and index 30 is past the end.
        EXPECT_EQ(t.GetAt(i), seen[i]) << "GetAt(" << i << ")";
        if (i == 0) continue;
        u64 prevBucket = t.BucketOf(seen[i - 1]->Key()), bucket = t.BucketOf(seen[i]->Key());
        // Bucket numbers may repeat but must not go back. Inside one bucket the insertion index
        // has to fall, because new entries are put at the head of the chain.
        EXPECT_LE(prevBucket, bucket);
        if (prevBucket == bucket) {
            EXPECT_GT(order[seen[i - 1]->Key()], order[seen[i]->Key()]) << "chain newest first";
        }
    }
    EXPECT_EQ(distinct.size(), 30u);
    EXPECT_EQ(t.GetAt(30), nullptr);
    Entry* end = seen.back();
    EXPECT_FALSE(t.GetNext(end));
    EXPECT_EQ(end, nullptr);
}

TEST(CMyHashTable, RemovingTheVisitedEntryAfterAdvancing) {
    CMyHashTable t;
    ASSERT_TRUE(t.Init(16, 1, 1000, -1));
    for (int i = 0; i < 30; i++) ASSERT_NE(t.Set(std::to_string(i).c_str(), &i, sizeof(i)), nullptr);
    // Advance first, then drop the entry just left behind.
    int visited = 0;
    for (Entry* e = t.GetFirst(); e;) {
        Entry* done = e;
        // The step needs the link held in the current entry, so it comes before Remove destroys
        // that entry. Ten of the 30 values, 0 to 27, are multiples of 3, which leaves 20.
        t.GetNext(e);
        int v;
        memcpy(&v, done->value, sizeof(v));
        visited++;
        if (v % 3 == 0) {
            ASSERT_TRUE(t.Remove(done->Key(), nullptr));
        }
    }
    EXPECT_EQ(visited, 30);
    EXPECT_EQ(t.GetCount(), 20u);
    for (int i = 0; i < 30; i++) EXPECT_EQ(t.Find(std::to_string(i).c_str()) != nullptr, i % 3 != 0) << i;
    EXPECT_EQ(Iterate(t).size(), 20u);
    t.RemoveAll();
    EXPECT_EQ(t.GetCount(), 0u);
    EXPECT_EQ(t.GetFirst(), nullptr);
    EXPECT_NE(t.Set("again", "x", 2), nullptr);
}

TEST(CMyHashTable, RandomOperationsMatchUnorderedMap) {
    for (u8 caseSensitive : {u8(1), u8(0)}) {
        CMyHashTable t;
        // Starts at the smallest size with the largest possible limit, so no Set can fail on the
        // entry count during the run.
        ASSERT_TRUE(t.Init(16, caseSensitive, u64(-1), -1));
        std::unordered_map<std::string, std::string> model;
        std::mt19937 rng(1234 + caseSensitive);
        // Gives the model the same idea of equality as the table: without case, "Key-5" and
        // "kEY-5" both become "key-5", while with case they stay two keys.
        auto fold = [&](std::string k) {
            if (!caseSensitive)
                for (char& c : k) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            return k;
        };
        for (int op = 0; op < 60000; op++) {
            char key[32];
            snprintf(key, sizeof key, "%s-%u", rng() % 2 ? "Key" : "kEY", unsigned(rng() % 3000));
            std::string k = fold(key);
            unsigned what = rng() % 10;
            if (what < 5) {
                // Lengths run from 0 to 23, so updates in place and replacements both occur.
                // Length 0 takes the stored-pointer form; ValueOf then reads no bytes and gives
                // the empty string that the model holds.
                std::string v(rng() % 24, static_cast<char>('a' + rng() % 26));
                ASSERT_NE(t.Set(key, v.data(), v.size()), nullptr) << "op " << op;
                model[k] = v;
            } else if (what < 8) {
                Entry* e = t.Find(key);
                auto it = model.find(k);
                ASSERT_EQ(e != nullptr, it != model.end()) << "op " << op << " key " << key;
                if (e) {
                    ASSERT_EQ(ValueOf(e), it->second) << "op " << op;
                }
            } else {
                ASSERT_EQ(t.Remove(key, nullptr), model.erase(k) == 1) << "op " << op << " key " << key;
            }
            ASSERT_EQ(t.GetCount(), model.size()) << "op " << op;
        }
        std::unordered_map<std::string, std::string> seen;
        // emplace reports false for a key already seen, which catches a repeated visit; the
        // comparison after the loop catches missing entries and wrong values.
        for (Entry* e : Iterate(t)) ASSERT_TRUE(seen.emplace(fold(e->Key()), ValueOf(e)).second) << "visited twice";
        EXPECT_EQ(seen, model);
    }
}

TEST(CMyHashTable, KeysWithLongSharedPrefixSpreadAcrossBuckets) {
    const u64 kKeys = 40000;
    struct Case {
        const char* format;
        u8 caseSensitive;
    } cases[] = {
        {"X-Custom-Application-Header-With-A-Long-Shared-Prefix-%05u", 0},
        {"host%05u.branch-office.internal.example.com", 1},
        {"www.example.com/static/images/%u.png", 1},
    };
    for (const Case& c : cases) {
        CMyHashTable t;
        ASSERT_TRUE(t.Init(65536, c.caseSensitive, u64(-1), -1));
        char key[128];
        for (u64 i = 0; i < kKeys; i++) {
            snprintf(key, sizeof key, c.format, unsigned(i));
            ASSERT_NE(t.Set(key, nullptr, 0), nullptr);
        }
        // The limits below assume 40000 keys over 65536 buckets, about 0.61 per bucket, so the
        // table must not have changed size. The share of used buckets is then near 1 - e^-0.61, or
        // 46%, and the test asks for 40%.
        ASSERT_EQ(t.GetBucketCount(), 65536u);
        // A uniform hash at this load gives chains of about 7 at most and
        // fills about 45% of the buckets.
        EXPECT_LE(MaxChain(t), 12u) << c.format;
        EXPECT_GE(UsedBuckets(t), 65536u * 4 / 10) << c.format;
    }
}

TEST(CMyHashTable, TableGrowsPastItsInitialSizeKeepingChainsShort) {
    CMyHashTable t;
    ASSERT_TRUE(t.Init(16, 0, u64(-1), -1));
    char key[64];
    const unsigned kKeys = 200000;
    for (unsigned i = 0; i < kKeys; i++) {
        snprintf(key, sizeof key, "Header-Name-%u", i);
        ASSERT_NE(t.Set(key, &i, sizeof(i)), nullptr);
    }
    // At most two keys per bucket on average are allowed after growth, so 200000 keys need at
    // least 100000 buckets.
    EXPECT_GE(t.GetBucketCount(), kKeys / 2);
    EXPECT_LE(MaxChain(t), 16u);
    for (unsigned i = 0; i < kKeys; i += 997) {
        // Keys went in with capitals and are looked up in lower case, so the case rule must still
        // hold after the entries were spread over more buckets. The step of 997 samples 201 of
        // them.
        snprintf(key, sizeof key, "header-name-%u", i);
        Entry* e = t.Find(key);
        ASSERT_NE(e, nullptr) << key;
        unsigned v;
        memcpy(&v, e->value, sizeof(v));
        EXPECT_EQ(v, i);
    }
    EXPECT_EQ(Iterate(t).size(), kKeys);
}

}  // namespace
