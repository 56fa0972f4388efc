#pragma once
// In-memory tree of one configuration text: a node holds named values and
// named sub-trees, names compared without regard to case (A-Z fold only).
//
// Text format, one entry a line: "<NAME>" opens a section and "</NAME>"
// closes it, "#" at the start of a line makes a comment, any other line is a
// key, blanks and the value. A key in double quotes may contain blanks. The
// first definition of a key wins; a section opened twice is merged.
//
// Reads configuration files that administrators and the web API write: lines
// are capped at kMaxLineLength characters and sections at kMaxDepth levels,
// and anything beyond is a load error, never a crash. Not locked: a tree that
// several threads read is not changed while it is shared.

#include "core/containers/CMyHashTable.h"
#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class CMyStream;

// Where and why a load stopped; line counts from 1. When the load stopped
// inside a section, the innermost open one: its line and its name (cut to
// the buffer); sectionLine is 0 at the top level.
struct CCfgLoadError {
    u32 line;
    const char* reason;  // a constant text
    u32 sectionLine;
    char section[64];
    // Of a closing line that closes nothing or another section: the name
    // it gives (cut to the buffer).
    char closing[64];
};

// Appends "line <n>: <reason>" to out, and for a load that stopped inside a
// section " (section <name> opened at line <m> is not closed)": a section
// left open makes the lines after it part of it, so where it opened is where
// the mistake most likely is. A closing line is named with the section it
// fails to close: "line <n>: closing line </X> without an open section",
// "line <n>: closing line </X> does not close section <Y> of line <m>". The
// words of every reader of the format.
void AppendCfgLoadError(const CCfgLoadError& error, FString& out);

class CCfgTree {
public:
    // Longest line the loader reads (its buffer holds one more byte).
    static constexpr u32 kMaxLineLength = 8191;
    // Deepest nesting of sections the loader and the writer accept.
    static constexpr u32 kMaxDepth = 32;
    // Longest path segment that names an entry in SetValue / GetSubTree.
    static constexpr u32 kMaxSegmentLength = 259;

    // Receives the warnings of the getters (an unknown word where a boolean
    // was expected): the value's name and a ready text.
    using WarningHandler = void (*)(void* context, const char* name, const char* text);

    CCfgTree();
    virtual ~CCfgTree();
    CCfgTree(const CCfgTree&) = delete;
    CCfgTree& operator=(const CCfgTree&) = delete;

    // Reads the stream from its current position to its end into this
    // node. Returns false on an error of the text: a "<" line without ">", a
    // section whose name is a value's, a closing line without an open
    // section or one that does not name the open section ("</NAME>", blanks
    // around the name allowed, any case), a line longer than kMaxLineLength
    // (never split into two lines), or sections nested deeper than
    // kMaxDepth. A section still open at the end of the text ends there. On false, error (may be null)
    // tells the line and the reason; what was read before stays in the tree.
    // A line holding a NUL byte fails the load as well: such a file is not a
    // configuration text. A UTF-8 byte-order mark in front of the first line
    // is read as one and skipped.
    bool LoadFromStream(CMyStream* stream, CCfgLoadError* error = nullptr);
    // Called for each line the grammar can read only in part (control
    // characters, a key quote never closed): the line number and a constant
    // reason. A line with control characters is skipped; the others keep
    // their meaning.
    using LineNoteFn = void (*)(void* context, u32 line, const char* reason);
    bool LoadFromStream(CMyStream* stream, CCfgLoadError* error, LineNoteFn note, void* context);
    // The reason of a load that failed on a NUL byte.
    static const char* const kNulReason;
    // The reasons of a load that failed on a closing line: one outside every
    // section, one that names another section than the open one.
    static const char* const kStrayClosingReason;
    static const char* const kOtherClosingReason;
    // The worker of LoadFromStream, without the error report.
    bool LoadText(CMyStream* stream);

    // Writes the node as text at the given depth (0 for a whole tree): its
    // values, then its sub-trees, each in table order, indented with one tab
    // a level. Names that the loader would read differently (empty, with a
    // blank or tab, starting with a double quote, "<" or "#") are written in
    // double quotes. Returns false when a write failed or the tree cannot
    // read back the same (nesting beyond kMaxDepth, a line longer than
    // kMaxLineLength); the text is written all the same.
    bool Save(CMyStream* stream, u32 depth) const;

    // Sets (value not null) or deletes (value null) the entry at path: the
    // segments split at "/" or "\\" name sub-trees, the last one the value.
    // Setting creates missing sub-trees; an existing value is replaced only
    // with overwrite. False for a null or empty path, a sub-tree segment that
    // names a value, an existing value without overwrite, a sub-tree at the
    // last segment, and for entries that could not be written as text and
    // read back: a CR or LF in a name or the value, a value that begins or
    // ends with a blank or tab, a name of more than kMaxSegmentLength bytes,
    // a value name with a double quote that would need quoting, more than
    // kMaxDepth sub-tree segments, or a line longer than kMaxLineLength.
    // Deleting what does not exist returns true. Names match exactly (no
    // wildcards), without regard to case.
    bool SetValue(const char* path, const char* value, bool overwrite);

    // The sub-tree at path, this node for a null or empty path, null when a
    // segment is missing or names a value.
    CCfgTree* GetSubTree(const char* path);

    // The value text of name in this node (no path); the default when the
    // name is missing or names a sub-tree. Texts point into the tree and stay
    // valid while the entry exists.
    const char* GetString(const char* name, const char* def) const;
    // The value at a printf-style path (formatted into 1024 bytes, split at
    // "/" and "\\", a segment in double quotes keeps its separators); the
    // default when anything on the way is missing.
    const char* GetPathStringF(const char* def, const char* format, ...) const
        __attribute__((format(printf, 3, 4)));
    // "0x"/"0X" and hex digits, else signed decimal with strtol's rules
    // (leading blanks, sign, digits; 0 without digits). Default when missing.
    u32 GetInt(const char* name, u32 def) const;
    // "yes", "true", "on", "1" are true; "no", "false", "off", "0" are false
    // (any case). Missing: the default. Any other word: the default, and a
    // warning to the handler.
    bool GetBool(const char* name, bool def) const;
    // Position of the first keyword (a null-terminated list of texts) equal
    // to the value without regard to case; the default when the name is
    // missing or nothing matches.
    int GetChoice(const char* name, int def, ...) const;
    // ParseSizeWithUnit of the value with unit as default unit; count times
    // unit when the name is missing.
    i64 GetSizeValue(const char* name, i64 count, i64 unit) const;

    // Appends the names of this node's entries that match the wildcard
    // pattern ("*", "?", no case): only sub-trees with subTrees, only values
    // without. Returns the number appended.
    u64 CollectNames(const char* pattern, CMyStringListT* list, bool subTrees) const;
    // Adds every value of the node and its sub-trees to table (text keys) as
    // a copy of its text under "prefix/name/.../name". A prefix longer than
    // 768 characters adds nothing and returns 0; otherwise returns the
    // table's entry count.
    u64 Flatten(CMyHashTable* table, const char* prefix) const;

    // Cursors over the values or the sub-trees in table order.
    using Cursor = CMyHashTable::Entry*;
    Cursor FirstValue() const;
    Cursor FirstSubTree() const;
    // The name of the cursor's entry; its text (sub-tree) goes to *text
    // (*subTree) when not null; the cursor moves on, null at the end.
    const char* NextValue(Cursor* cursor, const char** text) const;
    const char* NextSubTree(Cursor* cursor, CCfgTree** subTree) const;

    u64 GetCount() const { return m_entries.GetCount(); }

    // The reference count shared with the configuration snapshot that owns
    // this tree; atomic. The tree never changes it on its own. AddRef and
    // Release return the new count; the owner destroys the tree at 0.
    i32 AddRef();
    i32 Release();
    i32 GetRefCount() const { return m_refCount; }

    // Process-wide receiver of getter warnings; null drops them. Set it once
    // at start-up, before trees are read by several threads.
    static void SetWarningHandler(WarningHandler handler, void* context);

    // One heap block: these two pointers, then the text of a value.
    struct Record {
        CCfgTree* subTree;  // null for a value
        char* text;         // points behind the record; null for a sub-tree
    };

private:
    struct LoadState;
    // section: the name of the section this node was opened as, null at
    // the top.
    bool LoadNode(CMyStream* stream, LoadState& state, u32 depth, const char* section);
    bool SaveNode(CMyStream* stream, u32 depth, u32 nesting) const;
    const Record* FindRecord(const char* name) const;
    Record* InsertValue(const char* name, const char* text);
    CCfgTree* InsertSubTree(const char* name);
    void FreeEntries();

    CMyHashTable m_entries;
    volatile i32 m_refCount = 0;
};
