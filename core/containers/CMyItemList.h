#pragma once
// Doubly linked list whose nodes hold a fixed-size item inline (the
// scheduler's jobs, the allow lists of the remote manager). The list owns its
// nodes and frees them when cleared or destroyed.

#include "core/winport/WinTypes.h"

class CMyItemList {
public:
    // One allocation: the links, then itemSize bytes of item.
    struct Node {
        Node* next;
        Node* prev;
        u8* Item() { return reinterpret_cast<u8*>(this + 1); }
        const u8* Item() const { return reinterpret_cast<const u8*>(this + 1); }
    };

    using Compare = int (*)(void* context, const void* a, const void* b);

    // Owners walk the list directly; only the operations below change it.
    // The item size may be changed only while the list is empty.
    i32 count = 0;
    i32 itemSize;
    Node* head = nullptr;
    Node* tail = nullptr;

    explicit CMyItemList(i32 size = 8) : itemSize(size) {}
    virtual ~CMyItemList() { RemoveAll(); }
    CMyItemList(const CMyItemList&) = delete;
    CMyItemList& operator=(const CMyItemList&) = delete;

    // Copies itemSize bytes of item into a new node at the head or tail;
    // null when the heap fails.
    Node* AddHead(const void* item);
    Node* AddTail(const void* item);

    // Node number n counted from 1 (0 and 1 both give the head); null when
    // n > count.
    Node* GetAt(i32 n) const;

    // Appends copies of all items of other (whose item size must be the
    // same). Returns the number appended.
    i32 AppendAll(const CMyItemList& other);

    // Unlinks and frees node, which must belong to this list.
    void RemoveNode(Node* node);
    // Removes every node whose item equals the bytes; returns the number.
    i32 RemoveMatching(const void* item);
    // The first node whose item equals the bytes, or null.
    Node* Find(const void* item) const;

    // Sorts the nodes (not stable). Returns 0, the count when below 2, or -1
    // when the heap fails (order unchanged).
    i32 Sort(Compare compare, void* context);

    // Frees every node; count, head and tail become 0.
    void RemoveAll();

private:
    Node* NewNode(const void* item);
};
