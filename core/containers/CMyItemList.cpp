#include "core/containers/CMyItemList.h"

#include <cstdlib>
#include <cstring>

#include "core/containers/QuickSort.h"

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
    node->next = head;
    if (head) head->prev = node;
    else tail = node;
    head = node;
    count++;
    return node;
}

CMyItemList::Node* CMyItemList::AddTail(const void* item) {
    Node* node = NewNode(item);
    if (node == nullptr) return nullptr;
    node->prev = tail;
    if (tail) tail->next = node;
    else head = node;
    tail = node;
    count++;
    return node;
}

CMyItemList::Node* CMyItemList::GetAt(i32 n) const {
    if (n > count) return nullptr;
    Node* node = head;
    for (i32 i = 1; i < n && node; i++) node = node->next;
    return node;
}

i32 CMyItemList::AppendAll(const CMyItemList& other) {
    // Bounded by the count taken first, so appending a list to itself ends.
    i32 n = other.count;
    i32 added = 0;
    Node* node = other.head;
    for (i32 i = 0; i < n && node; i++, node = node->next) {
        if (AddTail(node->Item())) added++;
    }
    return added;
}

void CMyItemList::RemoveNode(Node* node) {
    if (node->prev) node->prev->next = node->next;
    else head = node->next;
    if (node->next) node->next->prev = node->prev;
    else tail = node->prev;
    count--;
    free(node);
}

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
    Node** nodes = static_cast<Node**>(malloc(static_cast<u64>(count) * sizeof(Node*)));
    if (nodes == nullptr) return -1;
    u64 n = 0;
    for (Node* node = head; node; node = node->next) nodes[n++] = node;
    QuickSortArray(nodes, n,
                   [compare, context](const Node* a, const Node* b) { return compare(context, a->Item(), b->Item()); });
    for (u64 i = 0; i < n; i++) {
        nodes[i]->prev = i ? nodes[i - 1] : nullptr;
        nodes[i]->next = i + 1 < n ? nodes[i + 1] : nullptr;
    }
    head = nodes[0];
    tail = nodes[n - 1];
    free(nodes);
    return 0;
}

void CMyItemList::RemoveAll() {
    Node* node = head;
    while (node) {
        Node* next = node->next;
        free(node);
        node = next;
    }
    count = 0;
    head = tail = nullptr;
}
