/*
 * Links nodes that each carry one data pointer, and builds the name/value records that pair lists
 * hang on them. Single insertions pass through LinkBefore and single removals through Unlink,
 * which keep count in step with the chain. The unlinking calls hand the data back, while
 * RemovePairs and SetPair free the records they drop whatever ownsData says. Sorted insertion and
 * FindByCompare depend on the nodes already standing in the order of the compare function they are
 * given.
 */
#include "core/containers/CMyList.h"

#include <cstdlib>
#include <cstring>
#include <strings.h> // strcasecmp

#include "core/containers/ListLinks.h"

CMyList::Node* CMyList::NewNode(void* data) {
    Node* node = static_cast<Node*>(malloc(sizeof(Node)));
    if (node) {
        node->next = node->prev = nullptr;
        node->data = data;
    }
    return node;
}

void CMyList::Unlink(Node* node) {
    ListUnlink(head, tail, node);
    count--;
}

void CMyList::LinkBefore(Node* node, Node* before) {
    ListLinkBefore(head, tail, node, before);
    count++;
}

CMyList::Node* CMyList::AddHead(void* data) {
    Node* node = NewNode(data);
    if (node) LinkBefore(node, head);
    return node;
}

CMyList::Node* CMyList::AddTail(void* data) {
    Node* node = NewNode(data);
    if (node) LinkBefore(node, nullptr);
    return node;
}

CMyList::Node* CMyList::InsertAfter(void* data, Node* after) {
    Node* node = NewNode(data);
    // When after is the tail, after->next is null, which LinkBefore takes as the tail position, so
    // that case needs no branch.
    if (node) LinkBefore(node, after ? after->next : head);
    return node;
}

void* CMyList::RemoveHead() {
    if (head == nullptr) return nullptr;
    return RemoveNode(head);
}

void* CMyList::RemoveNode(Node* node) {
    Unlink(node);
    void* data = node->data;
    free(node);
    return data;
}

i32 CMyList::RemoveData(const void* data) {
    i32 removed = 0;
    for (Node* node = head; node;) {
        Node* next = node->next;
        if (node->data == data) {
            RemoveNode(node);
            removed++;
        }
        node = next;
    }
    return removed;
}

void CMyList::RemoveAll() {
    bool owns = ownsData;
    ListFreeAll(head, tail, [owns](Node* node) {
        if (owns) free(node->data);
    });
    count = 0;
}

CMyList::Node* CMyList::GetAt(i32 n) const {
    if (n < 0 || n >= count) return nullptr;
    Node* node;
    // Walks from the nearer end: with count 10, n = 3 takes three steps from the head, and n = 7
    // takes two from the tail (i = 9, 8).
    if (n < count / 2) {
        node = head;
        while (n--)
            node = node->next;
    } else {
        node = tail;
        for (i32 i = count - 1; i > n; i--)
            node = node->prev;
    }
    return node;
}

i32 CMyList::TakeAll(CMyList& other) {
    // The nodes change lists without any allocation, so there is no heap failure to report. From
    // then on their data falls under this list's ownsData.
    i32 moved = other.count;
    if (&other == this || other.head == nullptr) return &other == this ? 0 : moved;
    other.head->prev = tail;
    if (tail)
        tail->next = other.head;
    else
        head = other.head;
    tail = other.tail;
    count += moved;
    other.head = other.tail = nullptr;
    other.count = 0;
    return moved;
}

CMyList::Node* CMyList::InsertSorted(void* data, Compare compare, void* context) {
    Node* node = NewNode(data);
    if (node == nullptr) return nullptr;
    Node* before = head;
    // Equal entries are passed over, so a new one lands behind them: 5 put into 3, 5, 8 goes in
    // front of 8.
    while (before && compare(context, data, before->data) >= 0)
        before = before->next;
    LinkBefore(node, before);
    return node;
}

CMyList::Node* CMyList::FindByCompare(const void* key, Compare compare, void* context) const {
    for (Node* node = head; node; node = node->next) {
        int rc = compare(context, key, node->data);
        if (rc == 0) return node;
        // In ascending order a key below this node is below the later ones too: looking for 4 in
        // 3, 5, 8 ends at 5.
        if (rc < 0) return nullptr;
    }
    return nullptr;
}

i32 CMyList::Sort(Compare compare, void* context) {
    if (count < 2) return count;
    bool sorted = ListSortNodes(head, tail, static_cast<u64>(count),
                                [compare, context](const Node* a, const Node* b) {
                                    return compare(context, a->data, b->data);
                                });
    return sorted ? 0 : -1;
}

CMyPair* NewPairRecord(const char* name, const void* value, u64 valueLength) {
    u64 nameLen = strlen(name);
    if (valueLength > ~u64(0) / 2 || nameLen > ~u64(0) / 2) return nullptr;
    CMyPair* pair = static_cast<CMyPair*>(malloc(sizeof(CMyPair) + nameLen + 1 + valueLength + 1));
    if (pair == nullptr) return nullptr;
    pair->name = reinterpret_cast<char*>(pair + 1);
    memcpy(pair->name, name, nameLen + 1);
    pair->value = pair->name + nameLen + 1;
    // With length 0 nothing is copied, so value may then be null. The record stores no length, so
    // a caller whose value contains zero bytes must keep the length itself.
    if (valueLength) memcpy(pair->value, value, valueLength);
    pair->value[valueLength] = 0;
    return pair;
}

namespace {

CMyPair* NewTextPair(const char* name, const char* value) {
    if (value == nullptr) value = "";
    return NewPairRecord(name, value, strlen(value));
}

} // namespace

CMyList::Node* CMyList::AddHeadPair(const char* name, const char* value) {
    CMyPair* pair = NewTextPair(name, value);
    if (pair == nullptr) return nullptr;
    Node* node = AddHead(pair);
    // No node took the record, so it has no other owner.
    if (node == nullptr) free(pair);
    return node;
}

CMyList::Node* CMyList::AddTailPair(const char* name, const char* value) {
    CMyPair* pair = NewTextPair(name, value);
    if (pair == nullptr) return nullptr;
    Node* node = AddTail(pair);
    if (node == nullptr) free(pair);
    return node;
}

CMyList::Node* CMyList::FindPair(const char* name, Node* node) const {
    for (Node* n = node ? node->next : head; n; n = n->next) {
        if (strcasecmp(static_cast<CMyPair*>(n->data)->name, name) == 0) return n;
    }
    return nullptr;
}

i32 CMyList::RemovePairs(const char* name, Node* node) {
    i32 removed = 0;
    for (Node* n = FindPair(name, node); n;) {
        // The next match is looked up first because FindPair reads n->next, which is gone once n
        // is freed.
        Node* next = FindPair(name, n);
        free(RemoveNode(n));
        removed++;
        n = next;
    }
    return removed;
}

CMyList::Node* CMyList::SetPair(const char* name, const char* value) {
    Node* first = FindPair(name, nullptr);
    if (first == nullptr) return AddTailPair(name, value);
    // The copy is made before the old record is freed, so value may point into that record. With
    // A=1, B=2, a=3, setting a to 9 leaves a=9, B=2: the first node stays in place and its record
    // takes the new spelling.
    CMyPair* pair = NewTextPair(name, value);
    if (pair == nullptr) return nullptr;
    free(first->data);
    first->data = pair;
    RemovePairs(name, first);
    return first;
}
