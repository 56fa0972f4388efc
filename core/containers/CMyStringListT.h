#pragma once
// Ordered, doubly linked list of zero-terminated texts held inside the nodes:
// configuration lists, header lines, command arguments, line documents. The
// list owns its nodes and frees them when cleared or destroyed.

#include <cstdarg>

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

    // Puts a new node with len bytes of text (up to its terminating zero with
    // kToTerminator) in the place of *node, frees the old node and stores the
    // new one in *node. Returns the new node, or null when the heap fails
    // (nothing changed).
    Node* ReplaceAt(Node** node, const void* text, u64 len = kToTerminator);
    // Inserts a new line in front of node (at the tail when node is null).
    // Returns the new node, or null when the heap fails.
    Node* InsertBefore(Node* node, const void* text, u64 len = kToTerminator);

    // ---- Line tree: a configuration text, one node per line ----
    // Edits entries by a section path while every other line (comments,
    // blank lines, indentation, order) stays as it was. Implemented in
    // streams/config/LineTree.cpp. Paths are printf-style formats (the V
    // forms take a prepared argument list), formatted into 1024 bytes; "\\"
    // counts as "/", the path splits at "/" into at most 100 segments, a
    // segment in double quotes keeps its "/", empty segments are dropped.
    // For value operations the last segment names the value, the others
    // sections; names match exactly, without regard to case. Only the
    // listing operations take their last segment as a wildcard pattern.
    // Names and values with CR or LF, names that could not be read back, and
    // lines longer than 8191 characters are refused (null / false).
    using TreeEnumCallback = void (*)(CMyStringListT* context, Node* node, const char* name);

    // Copies the value of the value line (at most 8191 characters, blanks and
    // tabs trimmed) into out (8192 bytes). The node, or null with out empty.
    Node* GetTreeValueF(char* out, const char* path, ...) __attribute__((format(printf, 3, 4)));
    Node* GetTreeValueV(char* out, const char* path, va_list args);
    // Creates missing sections, rewrites the value line or inserts it at the
    // end of its section. The node of the line, or null.
    Node* SetTreeValueF(const char* value, const char* path, ...) __attribute__((format(printf, 3, 4)));
    Node* SetTreeValueV(const char* value, const char* path, va_list args);
    // The node of the value line, or null.
    Node* FindTreeValueF(const char* path, ...) __attribute__((format(printf, 2, 3)));
    Node* FindTreeValueV(const char* path, va_list args);
    // Sets the value line name (not a path) from cursor on, at depth: the
    // first value line of that name from *cursor to the end of its section
    // is rewritten, else a new line goes in front of the section's closing
    // line (or at the end of the list). *cursor moves to the line set. The
    // node, or null (nothing changed) for a name or value that cannot be
    // written.
    Node* SetTreeValueAt(u32 depth, Node** cursor, const char* name, const char* value);
    // Finds or creates every section of the path (all segments are
    // sections); the line after the innermost opening line, null when that is
    // the last line or on failure.
    Node* CreateTreeNodeF(const char* path, ...) __attribute__((format(printf, 2, 3)));
    Node* CreateTreeNodeV(const char* path, va_list args);
    // Removes the innermost section from its opening through its closing
    // line; false when it does not exist.
    bool DeleteTreeEntryF(const char* path, ...) __attribute__((format(printf, 2, 3)));
    bool DeleteTreeEntryV(const char* path, va_list args);
    // Rewrites the value line with the new name, keeping the spacing and the
    // value; the node, or null.
    Node* RenameTreeValueF(const char* newName, const char* path, ...) __attribute__((format(printf, 3, 4)));
    Node* RenameTreeValueV(const char* newName, const char* path, va_list args);
    // Rewrites the opening and closing line of the section; the opening
    // node, or null.
    Node* RenameTreeSectionF(const char* newName, const char* path, ...) __attribute__((format(printf, 3, 4)));
    Node* RenameTreeSectionV(const char* newName, const char* path, va_list args);
    // Appends to out the names of the sections (values) whose names match the
    // pattern in the last segment; their number.
    u64 ListTreeSectionsF(CMyStringListT* out, const char* path, ...) __attribute__((format(printf, 3, 4)));
    u64 ListTreeSectionsV(CMyStringListT* out, const char* path, va_list args);
    u64 ListTreeValuesF(CMyStringListT* out, const char* path, ...) __attribute__((format(printf, 3, 4)));
    u64 ListTreeValuesV(CMyStringListT* out, const char* path, va_list args);
    // Calls callback(context, node, name) for each matching value line, in
    // line order; their number. name is the whole name, valid for the call.
    u64 EnumTreeValuesF(TreeEnumCallback callback, CMyStringListT* context, const char* path, ...)
        __attribute__((format(printf, 4, 5)));
    u64 EnumTreeValuesV(TreeEnumCallback callback, CMyStringListT* context, const char* path,
                        va_list args);
    // Appends copies of the lines inside the source's section (all segments
    // are sections); false when it does not exist.
    bool AppendTreeSectionF(const CMyStringListT* source, const char* path, ...)
        __attribute__((format(printf, 3, 4)));
    bool AppendTreeSectionV(const CMyStringListT* source, const char* path, va_list args);
    // The opening line of the section name, searched from start at the given
    // depth; when missing and create is set, inserts "<name>" and "</name>"
    // (indented by depth) as the last entry of the enclosing section.
    Node* OpenTreeSection(u32 depth, Node* start, const char* name, bool create);
    // Opening lines less closing lines over the whole list.
    i64 CheckTreeBalance() const;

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
    // Writes every line followed by a line feed into the file at path
    // (created when missing, emptied first) and flushes it to the disk.
    // Returns the number of lines, or 0 when the file cannot be opened,
    // written or flushed. Lives with the streams (streams/stream/).
    u64 WriteToFile(const char* path);
    // Writes every node's text and a line feed to out; false when a write
    // fails.
    bool WriteLines(CMyStream* out);
};
