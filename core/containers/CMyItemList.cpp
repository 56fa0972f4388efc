/*
 * Keeps a doubly linked list of fixed-size items, each copied into the same heap block as its
 * links. The add calls link a node and raise count only after NewNode succeeded, so a failed
 * allocation leaves the list as it was. count has to match the chain, because GetAt and Sort rely
 * on it.
 */
#include "core/containers/CMyItemList.h"

#include <cstdlib>
#include <cstring>

#include "core/containers/ListLinks.h"

CMyItemList::Node* CMyItemList::NewNode(const void* item) {
    Node* node = static_cast<Node*>(malloc(sizeof(Node) + static_cast<u64>(itemSize)));
    if (node) {
        memcpy(node->Item(), item, static_cast<u64>(itemSize));
        node->next = node->prev = nullptr;
    }
    return node;
}

CMyItemList::Node* CMyItemList::AddHead(const void* item) {
    Node* node = NewNode(item);
    if (node == nullptr) return nullptr;
    ListLinkBefore(head, tail, node, head);
    count++;
    return node;
}

CMyItemList::Node* CMyItemList::AddTail(const void* item) {
    Node* node = NewNode(item);
    if (node == nullptr) return nullptr;
    ListLinkBefore(head, tail, node, static_cast<Node*>(nullptr));
    count++;
    return node;
}

CMyItemList::Node* CMyItemList::GetAt(i32 n) const {
    if (n > count) return nullptr;
    Node* node = head;
    // Counting starts at 1, so n = 3 takes two steps and ends on the third node.
    for (i32 i = 1; i < n && node; i++)
        node = node->next;
    return node;
}

i32 CMyItemList::AppendAll(const CMyItemList& other) {
    // Bounded by the count taken first, so appending a list to itself ends.
    i32 n = other.count;
    i32 added = 0;
    Node* node = other.head;
    for (i32 i = 0; i < n && node; i++, node = node->next) {
        // A failed copy is skipped and the walk goes on, so the result can be below n, with gaps
        // in the copied run.
        if (AddTail(node->Item())) added++;
    }
    return added;
}

void CMyItemList::RemoveNode(Node* node) {
    ListUnlink(head, tail, node);
    count--;
    free(node);
}

// Compares raw bytes, padding included. item is read again after nodes have been freed, so it may
// not point into a node of this list.
i32 CMyItemList::RemoveMatching(const void* item) {
    i32 removed = 0;
    for (Node* node = head; node;) {
        Node* next = node->next;
        if (memcmp(node->Item(), item, static_cast<u64>(itemSize)) == 0) {
            RemoveNode(node);
            removed++;
        }
        node = next;
    }
    return removed;
}

CMyItemList::Node* CMyItemList::Find(const void* item) const {
    for (Node* node = head; node; node = node->next) {
        if (memcmp(node->Item(), item, static_cast<u64>(itemSize)) == 0) return node;
    }
    return nullptr;
}

i32 CMyItemList::Sort(Compare compare, void* context) {
    if (count < 2) return count;
    bool sorted = ListSortNodes(head, tail, static_cast<u64>(count),
                                [compare, context](const Node* a, const Node* b) {
                                    return compare(context, a->Item(), b->Item());
                                });
    return sorted ? 0 : -1;
}

void CMyItemList::RemoveAll() {
    ListFreeAll(head, tail, [](Node*) {});
    count = 0;
}
