/*
 * Exercises a doubly linked list of data pointers, its name and value records, and a variant that
 * keeps such records sorted by name. Tests that store plain integers as pointers turn ownsData off
 * first, because those values are no memory the list could release; the others leave ownership
 * with the list. Random operations are mirrored in a standard container, and MyListContents checks
 * links, tail and count whenever the two are compared.
 */
#include "core/containers/CMyList.h"
#include "core/containers/CMySortedPairList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace {

using ListNode = CMyList::Node;

// Values are small integers stored in the data pointers (list not owning).
void* P(intptr_t v) {
    return reinterpret_cast<void*>(v);
}
intptr_t V(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

std::vector<intptr_t> MyListContents(const CMyList& l) {
    std::vector<intptr_t> out;
    // Ends as the last node visited, or null when the list is empty, which is what tail has to be.
    const ListNode* prev = nullptr;
    for (const ListNode* n = l.head; n; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        out.push_back(V(n->data));
        prev = n;
    }
    EXPECT_EQ(l.tail, prev);
    EXPECT_EQ(static_cast<size_t>(l.count), out.size());
    return out;
}

// Orders by the stored integer and returns -1, 0 or 1: 3 against 5 gives -1, and 5 against 5 gives
// 0. The context is optional; when it is not null it must point to an int that counts the calls.
int CompareValues(void* context, const void* a, const void* b) {
    if (context) ++*static_cast<int*>(context);
    return V(a) < V(b) ? -1 : V(a) > V(b);
}

TEST(CMyList, OperationsFollowAStdListModel) {
    std::mt19937 rng(4);
    CMyList l;
    l.ownsData = false;
    std::list<intptr_t> model;
    auto same = [&] { return MyListContents(l) == std::vector<intptr_t>(model.begin(), model.end()); };
    for (int step = 0; step < 3000; step++) {
        // Just 40 different values, so duplicates are common and RemoveData often has several
        // nodes to remove.
        intptr_t v = static_cast<intptr_t>(rng() % 40);
        switch (rng() % 7) {
        case 0:
            l.AddHead(P(v));
            model.push_front(v);
            break;
        case 1:
            l.AddTail(P(v));
            model.push_back(v);
            break;
        case 2: {
            // An index of -1 stands for a null node, which asks InsertAfter to put the data at the
            // front; it is chosen here when the list is empty. Otherwise the model inserts before
            // index at + 1, so after index 2 the new value gets index 3.
            i32 at = model.empty() ? -1 : static_cast<i32>(rng() % model.size());
            ListNode* after = at < 0 ? nullptr : l.GetAt(at);
            l.InsertAfter(P(v), after);
            auto it = model.begin();
            if (at >= 0) std::advance(it, at + 1);
            model.insert(it, v);
            break;
        }
        case 3:
            // RemoveHead on an empty list gives null, which V reads as 0. A stored 0 looks the
            // same here, so the count check in MyListContents is what tells the two apart.
            EXPECT_EQ(V(l.RemoveHead()), model.empty() ? 0 : model.front());
            if (!model.empty()) model.pop_front();
            break;
        case 4: {
            if (model.empty()) break;
            i32 at = static_cast<i32>(rng() % model.size());
            auto it = model.begin();
            std::advance(it, at);
            EXPECT_EQ(V(l.RemoveNode(l.GetAt(at))), *it);
            model.erase(it);
            break;
        }
        case 5: {
            i32 removed = l.RemoveData(P(v));
            // The model is counted before its own removal below, as afterwards the count would be
            // 0.
            EXPECT_EQ(removed, static_cast<i32>(std::count(model.begin(), model.end(), v)));
            model.remove(v);
            break;
        }
        case 6: {
            // Covers one index below and one past the valid range: with 5 items the remainder is 0
            // to 6, so at runs from -1 to 5.
            i32 at = static_cast<i32>(rng() % (model.size() + 2)) - 1;
            ListNode* n = l.GetAt(at);
            if (at < 0 || at >= static_cast<i32>(model.size())) {
                EXPECT_EQ(n, nullptr) << at;
            } else {
                auto it = model.begin();
                std::advance(it, at);
                ASSERT_NE(n, nullptr);
                EXPECT_EQ(V(n->data), *it);
            }
            break;
        }
        }
        // A comparison walks the whole list, so it is made every 50 steps and once more after the
        // loop.
        if (step % 50 == 0) {
            ASSERT_TRUE(same()) << "step " << step;
        }
    }
    ASSERT_TRUE(same());
}

TEST(CMyList, GetAtZeroIsTheHeadAndInsertAfterTheTailAppends) {
    CMyList l;
    l.ownsData = false;
    EXPECT_EQ(l.GetAt(0), nullptr);
    ListNode* a = l.AddTail(P(1));
    EXPECT_EQ(l.GetAt(0), a);
    // Inserting after the last node has to move tail as well, or a later AddTail would link to the
    // wrong node.
    ListNode* b = l.InsertAfter(P(2), a);
    EXPECT_EQ(l.tail, b);
    // A null node means the front of the list, so this value becomes the new head.
    l.InsertAfter(P(0), nullptr);
    EXPECT_EQ(MyListContents(l), (std::vector<intptr_t>{0, 1, 2}));
    EXPECT_EQ(l.GetAt(3), nullptr);
    EXPECT_EQ(l.GetAt(-1), nullptr);
}

TEST(CMyList, TakeAllMovesEveryNodeInOneStep) {
    CMyList a, b;
    a.ownsData = b.ownsData = false;
    a.AddTail(P(1));
    b.AddTail(P(2));
    b.AddTail(P(3));
    // The return value counts the nodes taken over, not the new length, and the source must be
    // left empty.
    EXPECT_EQ(a.TakeAll(b), 2);
    EXPECT_EQ(MyListContents(a), (std::vector<intptr_t>{1, 2, 3}));
    EXPECT_EQ(MyListContents(b), std::vector<intptr_t>{});
    EXPECT_EQ(b.TakeAll(a), 3);
    EXPECT_EQ(MyListContents(b), (std::vector<intptr_t>{1, 2, 3}));
    // Taking from itself must change nothing. a is empty by now and b holds three nodes, so both
    // forms are covered; relinking b onto itself would lose its nodes or close them into a ring.
    EXPECT_EQ(a.TakeAll(a), 0);
    EXPECT_EQ(b.TakeAll(b), 0);
    EXPECT_EQ(MyListContents(b), (std::vector<intptr_t>{1, 2, 3}));
}

TEST(CMyList, InsertSortedGoesAfterEqualsLikeUpperBound) {
    std::mt19937 rng(9);
    // Pairs (key, arrival) to see where equal keys go; the comparison looks
    // at the key only.
    struct Item {
        int key, arrival;
    };
    auto cmp = [](void*, const void* a, const void* b) {
        int ka = static_cast<const Item*>(a)->key, kb = static_cast<const Item*>(b)->key;
        return ka < kb ? -1 : ka > kb;
    };
    CMyList l; // owns the items
    std::vector<std::pair<int, int>> model;
    for (int i = 0; i < 500; i++) {
        // Each item is a heap block that this test does not free, because ownership passes to the
        // list on insertion.
        Item* it = static_cast<Item*>(malloc(sizeof(Item)));
        it->key = static_cast<int>(rng() % 30);
        it->arrival = i;
        l.InsertSorted(it, cmp, nullptr);
        // Arrivals stay below 500, so 1 << 30 sorts behind every stored pair of the same key. With
        // (7, 3) and (7, 8) present, a new key 7 goes after (7, 8), which is where InsertSorted
        // must put it.
        auto pos = std::upper_bound(model.begin(), model.end(), std::make_pair(it->key, 1 << 30));
        model.insert(pos, {it->key, i});
    }
    std::vector<std::pair<int, int>> got;
    for (ListNode* n = l.head; n; n = n->next) {
        const Item* it = static_cast<const Item*>(n->data);
        got.push_back({it->key, it->arrival});
    }
    EXPECT_EQ(got, model);
}

TEST(CMyList, FindByCompareStopsAtTheFirstGreaterData) {
    CMyList l;
    l.ownsData = false;
    for (intptr_t v : {1, 3, 5, 7})
        l.AddTail(P(v));
    // GetAt counts from zero in this list, so 5 in 1, 3, 5, 7 is at index 2.
    EXPECT_EQ(l.FindByCompare(P(5), CompareValues, nullptr), l.GetAt(2));
    int calls = 0;
    EXPECT_EQ(l.FindByCompare(P(4), CompareValues, &calls), nullptr);
    EXPECT_EQ(calls, 3); // 1, 3, then 5 ends the walk
    // No value exceeds 9, so the walk ends at the tail instead of at a greater value.
    EXPECT_EQ(l.FindByCompare(P(9), CompareValues, nullptr), nullptr);
}

TEST(CMyList, SortAgreesWithStdSort) {
    std::mt19937 rng(10);
    for (size_t n : {0u, 1u, 2u, 9u, 3000u}) {
        CMyList l;
        l.ownsData = false;
        std::vector<intptr_t> model;
        for (size_t i = 0; i < n; i++) {
            intptr_t v = static_cast<intptr_t>(rng() % 100);
            l.AddTail(P(v));
            model.push_back(v);
        }
        // With fewer than two nodes there is nothing to sort and the count itself comes back, 0 or
        // 1; a completed sort gives 0.
        EXPECT_EQ(l.Sort(CompareValues, nullptr), n < 2 ? static_cast<i32>(n) : 0);
        std::sort(model.begin(), model.end());
        EXPECT_EQ(MyListContents(l), model) << n;
    }
}

std::vector<std::string> Pairs(const CMyList& l) {
    std::vector<std::string> out;
    for (const ListNode* n = l.head; n; n = n->next) {
        const CMyPair* p = static_cast<const CMyPair*>(n->data);
        out.push_back(std::string(p->name) + "=" + p->value);
    }
    return out;
}

TEST(CMyList, PairRecordsSetFindAndRemove) {
    using S = std::vector<std::string>;
    CMyList l;
    l.AddTailPair("x", "1");
    l.AddTailPair("y", "2");
    l.AddTailPair("X", "3");
    // A null value is stored as an empty string, which is why Pairs can append it without a check.
    l.AddHeadPair("h", nullptr);
    EXPECT_EQ(Pairs(l), (S{"h=", "x=1", "y=2", "X=3"}));

    // Names match without regard to case. The search starts at the head for a null node and
    // otherwise behind the given one, so passing the last hit back in steps through the
    // duplicates.
    ListNode* first = l.FindPair("X", nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(static_cast<CMyPair*>(first->data)->value, "1");
    ListNode* second = l.FindPair("x", first);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(static_cast<CMyPair*>(second->data)->value, "3");
    EXPECT_EQ(l.FindPair("x", second), nullptr);

    // The first match keeps its place and its spelling and gets the new value, while later matches
    // are removed: x=1 and X=3 become the single x=9. A name that is not found is appended, as the
    // next call shows.
    l.SetPair("x", "9");
    EXPECT_EQ(Pairs(l), (S{"h=", "x=9", "y=2"}));
    l.SetPair("new", "v");
    EXPECT_EQ(Pairs(l), (S{"h=", "x=9", "y=2", "new=v"}));

    l.AddTailPair("Y", "4");
    l.AddTailPair("y", "5");
    // The first match is y=2, so the removal below takes Y=4 and y=5 and leaves this node in
    // place.
    ListNode* y = l.FindPair("y", nullptr);
    EXPECT_EQ(l.RemovePairs("y", y), 2); // only those after the node
    EXPECT_EQ(Pairs(l), (S{"h=", "x=9", "y=2", "new=v"}));
    EXPECT_EQ(l.RemovePairs("Y", nullptr), 1);
    EXPECT_EQ(Pairs(l), (S{"h=", "x=9", "new=v"}));
}

TEST(CMySortedPairList, ModesOfTheNameComparison) {
    // With both mode bits set, names compare without case and a slash equals a backslash, so b/c
    // and B\C count as the same name.
    CMySortedPairList l(1 | 2);
    const char* names[] = {"b/c", "A\\b", "a/a", "B\\C", "c"};
    for (const char* n : names)
        l.InsertSortedPair(n, n, static_cast<u32>(strlen(n)));
    std::vector<std::string> got;
    for (ListNode* n = l.head; n; n = n->next)
        got.push_back(static_cast<CMyPair*>(n->data)->name);
    // Equal names keep their arrival order.
    EXPECT_EQ(got, (std::vector<std::string>{"a/a", "A\\b", "b/c", "B\\C", "c"}));
    // Two stored names equal this one, and the one inserted first is returned.
    EXPECT_STREQ(l.FindPairValueSorted("B/C"), "b/c");
    EXPECT_STREQ(l.FindPairValueSorted("a\\A"), "a/a");
    EXPECT_EQ(l.FindPairValueSorted("bb"), nullptr);

    CMySortedPairList exact(0);
    // Mode 0 compares names exactly, so Key and key are separate entries and KEY finds neither.
    exact.InsertSortedPair("Key", "\x01\x00\x02", 3);
    exact.InsertSortedPair("key", "v", 1);
    EXPECT_EQ(exact.FindPairSorted("KEY"), nullptr);
    char* value = exact.FindPairValueSorted("Key");
    ASSERT_NE(value, nullptr);
    // The value has a zero byte inside, so its length must come from the argument. The fourth byte
    // compared is the zero that the list adds behind the three given ones.
    EXPECT_EQ(memcmp(value, "\x01\x00\x02\x00", 4), 0);
    EXPECT_STREQ(exact.FindPairValueSorted("key"), "v");
}

} // namespace
