#pragma once
// Link operations shared by the doubly linked lists of the common library.
// A node type has the members next and prev; the lists keep head and tail
// and count their nodes themselves.

#include <cstdlib>

#include "core/containers/QuickSort.h"
#include "core/winport/WinTypes.h"

// Links node in front of before, or at the tail when before is null.
template <typename Node> void ListLinkBefore(Node*& head, Node*& tail, Node* node, Node* before) {
    node->next = before;
    node->prev = before ? before->prev : tail;
    if (node->prev)
        node->prev->next = node;
    else
        head = node;
    if (before)
        before->prev = node;
    else
        tail = node;
}

// Unlinks node, fixing head and tail.
template <typename Node> void ListUnlink(Node*& head, Node*& tail, Node* node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        tail = node->prev;
}

// Frees every node with free() after calling freeData(node); head and tail
// become null.
template <typename Node, typename FreeData>
void ListFreeAll(Node*& head, Node*& tail, FreeData freeData) {
    Node* node = head;
    while (node) {
        Node* next = node->next;
        freeData(node);
        free(node);
        node = next;
    }
    head = tail = nullptr;
}

// Sorts the count nodes by compare(a, b) on the nodes: gathers the node
// pointers, sorts the array and relinks the nodes in its order. Returns
// false when the array cannot be allocated (order unchanged).
template <typename Node, typename Compare>
bool ListSortNodes(Node*& head, Node*& tail, u64 count, Compare compare) {
    if (count < 2) return true;
    Node** nodes = static_cast<Node**>(malloc(count * sizeof(Node*)));
    if (nodes == nullptr) return false;
    u64 n = 0;
    for (Node* node = head; node && n < count; node = node->next)
        nodes[n++] = node;
    QuickSortArray(nodes, n, compare);
    for (u64 i = 0; i < n; i++) {
        nodes[i]->prev = i ? nodes[i - 1] : nullptr;
        nodes[i]->next = i + 1 < n ? nodes[i + 1] : nullptr;
    }
    head = nodes[0];
    tail = nodes[n - 1];
    free(nodes);
    return true;
}
