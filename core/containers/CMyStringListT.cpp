/*
 * Stores each text in one block with its links, and splits longer texts into such nodes.
 * Insertions here end in InsertBefore, which allocates, copies, links and counts; AddTail,
 * ReplaceAt and AddTokens build on it. A block is sized to its text, so a longer text needs a new
 * node, and pointers to the replaced one become invalid.
 */
#include "core/containers/CMyStringListT.h"

#include <cstdlib>
#include <cstring>

#include "core/containers/ListLinks.h"

CMyStringListT::Node* CMyStringListT::AddTail(const void* data, u64 len) {
    return InsertBefore(nullptr, data, len);
}

void CMyStringListT::RemoveAt(Node* node) {
    ListUnlink(head, tail, node);
    count--;
    free(node);
}

void CMyStringListT::RemoveAll() {
    ListFreeAll(head, tail, [](Node*) {});
    count = 0;
}

i64 CMyStringListT::Sort(Compare compare, void* context) {
    if (count < 2) return static_cast<i64>(count);
    bool sorted =
        ListSortNodes(head, tail, count, [compare, context](const Node* a, const Node* b) {
            return compare(context, a->Text(), b->Text());
        });
    return sorted ? 0 : -1;
}

u64 CMyStringListT::AddTokens(const char* text, const char* separators, const char* trim,
                              bool dropEmpty) {
    if (text == nullptr) return 0;
    bool isSep[256] = {};
    bool isTrim[256] = {};
    if (separators)
        for (const char* s = separators; *s; s++)
            isSep[static_cast<unsigned char>(*s)] = true;
    if (trim)
        for (const char* s = trim; *s; s++)
            isTrim[static_cast<unsigned char>(*s)] = true;
    // Plain char can be signed; without the cast a byte above 127 could index in front of the
    // table.
    auto sep = [&isSep](char c) { return isSep[static_cast<unsigned char>(c)]; };

    u64 before = count;
    const char* p = text;
    for (;;) {
        while (*p && sep(*p))
            p++;
        if (*p == 0) break;
        const char* start;
        const char* end;
        // A quote counts only as the first character after separators. With a comma as separator,
        // a,"b,c",,d gives a, then b,c, then d; a blank before the quote would make it ordinary
        // text, and the inner comma would split.
        if (*p == '"') {
            start = ++p;
            while (*p && *p != '"')
                p++;
            end = p;
            if (*p) p++; // the closing quote
        } else {
            start = p;
            while (*p && !sep(*p))
                p++;
            end = p;
        }
        while (start < end && isTrim[static_cast<unsigned char>(*start)])
            start++;
        while (end > start && isTrim[static_cast<unsigned char>(end[-1])])
            end--;
        if (end == start && dropEmpty) continue;
        AddTail(start, static_cast<u64>(end - start));
    }
    return count - before;
}

CMyStringListT::Node* CMyStringListT::InsertBefore(Node* node, const void* text, u64 len) {
    if (len == kToTerminator) len = strlen(static_cast<const char*>(text));
    // Keeps the size sum below from wrapping; kToTerminator has already become a real length here.
    if (len > ~u64(0) - sizeof(Node) - 1) return nullptr;
    Node* n = static_cast<Node*>(malloc(sizeof(Node) + len + 1));
    if (n == nullptr) return nullptr;
    if (len) memcpy(n->Text(), text, len);
    n->Text()[len] = 0;
    ListLinkBefore(head, tail, n, node);
    count++;
    return n;
}

CMyStringListT::Node* CMyStringListT::ReplaceAt(Node** node, const void* text, u64 len) {
    // The copy is made before the old node goes, so text may point into it. node must not be the
    // address of head, which linking can move to the new node.
    Node* n = InsertBefore(*node, text, len);
    if (n == nullptr) return nullptr;
    RemoveAt(*node);
    *node = n;
    return n;
}
