#pragma once
// Doubly linked list of untyped data pointers, optionally owning the data
// (freed with the C library's free). It also serves as a list of name/value
// records and as the base of the sorted pair list and the bounded lists.

#include "core/winport/WinTypes.h"

// Data of a pair list entry, one C-heap block: the two pointers, then the
// name and the value, each zero-terminated, which the pointers address.
struct CMyPair {
    char* name;
    char* value;
};

class CMyList {
public:
    struct Node {
        Node* next;
        Node* prev;
        void* data;
    };

    // (context, a, b) -> <0, 0, >0. For InsertSorted a is the new data, for
    // FindByCompare the key.
    using Compare = int (*)(void* context, const void* a, const void* b);

    // Owners walk the list directly; only the operations below change it.
    bool ownsData = true;
    i32 count = 0;
    Node* head = nullptr;
    Node* tail = nullptr;

    CMyList() = default;
    virtual ~CMyList() { RemoveAll(); }
    CMyList(const CMyList&) = delete;
    CMyList& operator=(const CMyList&) = delete;

    // New node at the head or tail; null when the heap fails.
    Node* AddHead(void* data);
    Node* AddTail(void* data);
    // New node after node (at the head when node is null); null when the
    // heap fails.
    Node* InsertAfter(void* data, Node* node);

    // Unlinks the head and returns its data (null when empty). The data is
    // never freed by the unlinking operations: it goes to the caller.
    void* RemoveHead();
    // Unlinks node (of this list) and returns its data.
    void* RemoveNode(Node* node);
    // Removes every node holding data (the data is not freed); returns the
    // number removed.
    i32 RemoveData(const void* data);
    // Deletes every node, freeing its data when the list owns it.
    void RemoveAll();

    // Node number n counted from 0; null when n < 0 or n >= count.
    Node* GetAt(i32 n) const;

    // Moves all nodes of other to the tail of this list in one step; other
    // becomes empty. Returns the number moved.
    i32 TakeAll(CMyList& other);

    // Inserts before the first node for which compare(context, data, node
    // data) is negative, at the tail when there is none. Null when the heap
    // fails.
    Node* InsertSorted(void* data, Compare compare, void* context);

    // Walks from the head: compare(context, key, data) 0 returns the node, a
    // negative result ends the walk with null.
    Node* FindByCompare(const void* key, Compare compare, void* context) const;

    // Sorts the nodes (not stable). Returns 0, the count when below 2, or -1
    // when the heap fails (order unchanged).
    i32 Sort(Compare compare, void* context);

    // Adds a name/value record (value null is taken as "") at the head or
    // tail. Null when the heap fails.
    Node* AddHeadPair(const char* name, const char* value);
    Node* AddTailPair(const char* name, const char* value);
    // The first node after node (from the head when null) whose record name
    // equals name without regard to case.
    Node* FindPair(const char* name, Node* node) const;
    // Removes every record of that name after node (from the head when null)
    // and frees it; returns the number removed.
    i32 RemovePairs(const char* name, Node* node);
    // Replaces the first record of name by a new one holding value and
    // removes the later records of that name; appends a new record when there
    // is none. Returns the node of the record, or null when the heap fails
    // (the list is then unchanged).
    Node* SetPair(const char* name, const char* value);

protected:
    Node* NewNode(void* data);
    void Unlink(Node* node);
    void LinkBefore(Node* node, Node* before); // before null: at the tail
};

// A name/value record in one C-heap block (see CMyPair); value bytes are
// copied as they are and followed by a zero. Null when the heap fails.
CMyPair* NewPairRecord(const char* name, const void* value, u64 valueLength);
