/*
 * Checks two bounded sorted lists against plain vector models. Insert reports 1 for an item that
 * was kept and 0 for one turned away; Contents then walks the linked nodes and copies them out, so
 * order, count and fields can be compared together. Before restates the ordering rules
 * independently of the list, and the random test applies them to a vector step by step. Fixed
 * seeds make each run repeat the same sequence.
 */
#include "core/containers/CMyBoundedFileList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <strings.h>
#include <vector>

namespace {

struct Rec {
    u64 key1, key2;
    std::string name;
};

std::vector<Rec> Contents(const CMyBoundedFileList& l) {
    std::vector<Rec> out;
    for (const CMyList::Node* n = l.head; n; n = n->next) {
        const CMyBoundedFileItem* it = static_cast<const CMyBoundedFileItem*>(n->data);
        out.push_back({it->key1, it->key2, it->name});
    }
    // Ties the stored count to the nodes reached through next, so a link lost by an insert or
    // eviction shows up here.
    EXPECT_EQ(static_cast<size_t>(l.count), out.size());
    return out;
}

// Strict "new goes before existing" of each order kind; kind 1 goes before
// equal items, the others after them.
bool Before(int kind, const Rec& a, const Rec& b) {
    switch (kind) {
    case 0:
        return a.key1 > b.key1;
    case 1:
        return a.key1 <= b.key1;
    case 2:
        return a.key2 < b.key2;
    case 3:
        return a.key2 > b.key2;
    case 4:
        return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
    default:
        return strcasecmp(a.name.c_str(), b.name.c_str()) > 0;
    }
}

TEST(CMyBoundedFileList, KeepsTheSmallestSizesOfKindTwo) {
    CMyBoundedFileList l(CMyBoundedFileList::kKey2Ascending, 2);
    EXPECT_EQ(l.Insert(0, 5, "five"), 1);
    EXPECT_EQ(l.Insert(0, 1, "one"), 1);
    // The list is full with 1 and 5 by now: 3 goes before 5, so 5 is dropped from the tail. The 9
    // below goes before nothing and is refused.
    EXPECT_EQ(l.Insert(0, 3, "three"), 1);
    EXPECT_EQ(l.Insert(0, 9, "nine"), 0);
    std::vector<Rec> got = Contents(l);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "one");
    EXPECT_EQ(got[1].name, "three");
}

TEST(CMyBoundedFileList, EveryKindFollowsAVectorModel) {
    std::mt19937 rng(13);
    for (int kind = 0; kind <= 5; kind++) {
        for (int max : {1, 3, 10, 1000}) {
            CMyBoundedFileList l(kind, max);
            std::vector<Rec> model;
            for (int i = 0; i < 400; i++) {
                // Twenty key values and 18 names ignoring case (six letters times three digits)
                // make ties frequent, and ties are where kind 1 and the others part ways.
                Rec r{rng() % 20, rng() % 20,
                      std::string(1, static_cast<char>((rng() % 2 ? 'a' : 'A') + rng() % 6)) +
                          std::to_string(i % 3)};
                auto pos = std::find_if(model.begin(), model.end(),
                                        [&](const Rec& e) { return Before(kind, r, e); });
                int want = 1;
                // A full model refuses an item that would land at the end; otherwise its last item
                // makes room. With max 1000 the 400 inserts never get here.
                if (static_cast<int>(model.size()) >= max) {
                    if (pos == model.end())
                        want = 0;
                    else
                        model.pop_back();
                }
                if (want) model.insert(pos, r);
                ASSERT_EQ(l.Insert(r.key1, r.key2, r.name.c_str()), want)
                    << "kind " << kind << " max " << max;
            }
            std::vector<Rec> got = Contents(l);
            ASSERT_EQ(got.size(), model.size());
            for (size_t i = 0; i < got.size(); i++) {
                ASSERT_EQ(got[i].name, model[i].name)
                    << "kind " << kind << " max " << max << " at " << i;
                ASSERT_EQ(got[i].key1, model[i].key1);
                ASSERT_EQ(got[i].key2, model[i].key2);
            }
        }
    }
}

TEST(CMyBoundedFileList, LongNamesAreCutAt259Bytes) {
    CMyBoundedFileList l(CMyBoundedFileList::kNameAscending, 5);
    std::string longName(400, 'n');
    EXPECT_EQ(l.Insert(1, 2, longName.c_str()), 1);
    EXPECT_EQ(Contents(l)[0].name, std::string(259, 'n'));
    CMyBoundedFileList none(CMyBoundedFileList::kKey1Descending, 0);
    EXPECT_EQ(none.Insert(1, 1, "x"), 0);
}

TEST(CMyBoundedValueList, KeepsTheLargestValuesDescending) {
    std::mt19937 rng(14);
    CMyBoundedValueList l(5);
    std::vector<u64> all;
    for (int i = 0; i < 300; i++) {
        u64 v = rng() % 100;
        // Worked out before Insert, which may change the tail. A full list wants a strictly larger
        // value: with 40 at the tail, another 40 is refused. Testing the count first keeps the
        // tail of an empty list from being read.
        bool wantKept = l.count < 5 || v > CMyBoundedValueList::ValueOf(l.tail);
        EXPECT_EQ(l.Insert(v), wantKept ? 1 : 0);
        all.push_back(v);
    }
    std::sort(all.rbegin(), all.rend());
    std::vector<u64> got;
    for (const CMyList::Node* n = l.head; n; n = n->next)
        got.push_back(CMyBoundedValueList::ValueOf(n));
    EXPECT_EQ(got, std::vector<u64>(all.begin(), all.begin() + 5));
}

} // namespace
