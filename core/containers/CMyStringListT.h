#pragma once
// Ordered, doubly linked list of zero-terminated texts held inside the nodes:
// configuration lists, header lines, command arguments, line documents. The
// list owns its nodes and frees them when cleared or destroyed.

#include "core/winport/WinTypes.h"

class CMyStream;

class CMyStringListT {
public:
    // One allocation: the links, then the text with its terminating zero.
    struct Node {
        Node* next;
        Node* prev;
        char* Text() { return reinterpret_cast<char*>(this + 1); }
        const char* Text() const { return reinterpret_cast<const char*>(this + 1); }
    };

    using Compare = int (*)(void* context, const char* a, const char* b);

    static constexpr u64 kToTerminator = ~u64(0);

    // Owners walk the list directly; only the operations below change it.
    u64 count = 0;
    Node* head = nullptr;
    Node* tail = nullptr;

    CMyStringListT() = default;
    ~CMyStringListT() { RemoveAll(); }
    CMyStringListT(const CMyStringListT&) = delete;
    CMyStringListT& operator=(const CMyStringListT&) = delete;

    // Appends a node holding a zero-terminated copy of len bytes of data (up
    // to its terminating zero with kToTerminator). Returns the node, or null
    // when the heap fails (the list is unchanged).
    Node* AddTail(const void* data, u64 len = kToTerminator);

    // Unlinks and frees node, which must belong to this list.
    void RemoveAt(Node* node);

    // Frees every node; count, head and tail become 0.
    void RemoveAll();

    // Sorts the nodes by compare (not stable). Returns 0, the count when it
    // is below 2 (nothing done), or -1 when the heap fails (order unchanged).
    i64 Sort(Compare compare, void* context);

    // Appends the tokens of text. Separators outside a token are skipped, so
    // runs of them make no empty tokens. A token that starts with a double
    // quote runs to the next double quote (or the end), without both quotes,
    // and keeps its separators; otherwise it ends before the next separator.
    // The bytes of trim (may be null or empty) are removed from both ends of
    // each token. Empty tokens are appended only when dropEmpty is false.
    // Returns the number of entries added; text null or empty gives 0.
    u64 AddTokens(const char* text, const char* separators, const char* trim, bool dropEmpty);

    // Appends every line of stream, read from its current position to its
    // end with the stream's line reader (no joining, CR dropped), as a new
    // tail entry. A line longer than 8191 bytes is cut to its first 8191
    // bytes and the rest of it skipped, so it stays one entry. Returns the
    // number of lines appended. Lives with the streams (streams/stream/).
    u64 AddLinesFromStream(CMyStream* stream);
};
