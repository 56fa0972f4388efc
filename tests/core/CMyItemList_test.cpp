/*
 * Drives a doubly linked list that copies fixed-size items into its nodes, and an ordered list of
 * IPv4 network and mask pairs. The list tests read the public head, tail, next and prev fields, so
 * a broken relink shows up even when the values look right. MyItemListContents does this for
 * 8-byte items, while the sort test uses larger items and repeats the walk with its own item type.
 */
#include "core/containers/CIpMaskList.h"
#include "core/containers/CMyItemList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Node = CMyItemList::Node;

std::vector<u64> MyItemListContents(const CMyItemList& l) {
    std::vector<u64> out;
    // Trails the walk by one node. After the loop it is the last node, or null for an empty list,
    // and tail must equal it in both cases.
    const Node* prev = nullptr;
    for (const Node* n = l.head; n; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        u64 v;
        memcpy(&v, n->Item(), 8);
        out.push_back(v);
        prev = n;
    }
    EXPECT_EQ(l.tail, prev);
    EXPECT_EQ(static_cast<size_t>(l.count), out.size());
    return out;
}

TEST(CMyItemList, GetAtCountsFromOne) {
    CMyItemList l;
    EXPECT_EQ(l.itemSize, 8);
    EXPECT_EQ(l.GetAt(0), nullptr);
    u64 a = 10, b = 20, c = 5;
    Node* na = l.AddTail(&a);
    Node* nb = l.AddTail(&b);
    Node* nc = l.AddHead(&c);
    // Positions count from one, yet 0 also gives the head once there is one; on the empty list
    // above it gave null. With three items, 4 is the first position past the end.
    EXPECT_EQ(l.GetAt(0), nc);
    EXPECT_EQ(l.GetAt(1), nc);
    EXPECT_EQ(l.GetAt(2), na);
    EXPECT_EQ(l.GetAt(3), nb);
    EXPECT_EQ(l.GetAt(4), nullptr);
    EXPECT_EQ(MyItemListContents(l), (std::vector<u64>{5, 10, 20}));
}

TEST(CMyItemList, CopiesMatchingRemovalAndFind) {
    CMyItemList l;
    for (u64 v : {1, 2, 1, 3, 1})
        l.AddTail(&v);
    u64 one = 1, two = 2, nine = 9;
    EXPECT_EQ(l.Find(&two), l.GetAt(2));
    EXPECT_EQ(l.Find(&nine), nullptr);
    // The matches stand at the head, in the middle and at the tail of 1, 2, 1, 3, 1, so one call
    // covers the three ways of unlinking a node.
    EXPECT_EQ(l.RemoveMatching(&one), 3);
    EXPECT_EQ(MyItemListContents(l), (std::vector<u64>{2, 3}));
    EXPECT_EQ(l.RemoveMatching(&nine), 0);

    CMyItemList other;
    for (u64 v : {7, 8})
        other.AddTail(&v);
    EXPECT_EQ(l.AppendAll(other), 2);
    EXPECT_EQ(MyItemListContents(l), (std::vector<u64>{2, 3, 7, 8}));
    EXPECT_EQ(MyItemListContents(other), (std::vector<u64>{7, 8})); // copies: the source keeps its items
    // Source and target are the same list, so the copying must stop at the tail as it was before
    // the call: 4 items become 8. A walk that followed the growing tail would not end.
    EXPECT_EQ(l.AppendAll(l), 4);                         // appending itself doubles once
    EXPECT_EQ(MyItemListContents(l), (std::vector<u64>{2, 3, 7, 8, 2, 3, 7, 8}));

    l.RemoveNode(l.head);
    l.RemoveNode(l.tail);
    EXPECT_EQ(MyItemListContents(l), (std::vector<u64>{3, 7, 8, 2, 3, 7}));
    l.RemoveAll();
    EXPECT_EQ(MyItemListContents(l), std::vector<u64>{});
}

TEST(CMyItemList, SortAgreesWithStdSortForOtherItemSizes) {
    std::mt19937 rng(12);
    struct Item {
        u32 key;
        char tag[12];
    };
    CMyItemList l(sizeof(Item));
    std::vector<u32> model;
    for (int i = 0; i < 2000; i++) {
        // 2000 items share 500 possible keys, so the sort meets many equal ones.
        Item it{static_cast<u32>(rng() % 500), "tag"};
        l.AddTail(&it);
        model.push_back(it.key);
    }
    auto cmp = [](void*, const void* a, const void* b) {
        u32 ka = static_cast<const Item*>(a)->key, kb = static_cast<const Item*>(b)->key;
        return ka < kb ? -1 : ka > kb;
    };
    EXPECT_EQ(l.Sort(cmp, nullptr), 0);
    std::sort(model.begin(), model.end());
    std::vector<u32> got;
    const Node* prev = nullptr;
    for (const Node* n = l.head; n; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        const Item* it = reinterpret_cast<const Item*>(n->Item());
        got.push_back(it->key);
        // The tag must still be intact behind its key, which shows that the whole 16-byte item
        // stays together through the sort.
        EXPECT_STREQ(it->tag, "tag");
        prev = n;
    }
    EXPECT_EQ(l.tail, prev);
    EXPECT_EQ(got, model);
}

u32 Ip(const char* dotted) {
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
    // inet_pton leaves the address in network byte order, and the list is given networks, masks
    // and lookups in that form.
    return a.s_addr;
}

TEST(CIpMaskList, FindsTheFirstCoveringNetworkAndPrints) {
    CIpMaskList l;
    EXPECT_TRUE(l.Add(Ip("10.0.0.0"), Ip("255.0.0.0")));
    EXPECT_TRUE(l.Add(Ip("192.168.1.0"), Ip("255.255.255.0")));
    EXPECT_TRUE(l.Add(Ip("10.1.0.0"), Ip("255.255.0.0")));
    const CIpMaskList::Entry* e = l.Find(Ip("10.1.2.3"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->network, Ip("10.0.0.0")); // the first match, not the narrowest
    EXPECT_EQ(l.Find(Ip("11.0.0.1")), nullptr);
    ASSERT_NE(l.Find(Ip("192.168.1.255")), nullptr);
    EXPECT_EQ(l.Find(Ip("192.168.2.1")), nullptr);

    testing::internal::CaptureStdout();
    l.Print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "10.0.0.0 /  255.0.0.0\n192.168.1.0 /  255.255.255.0\n10.1.0.0 /  255.255.0.0\n");
}

} // namespace
