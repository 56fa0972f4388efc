// Line-preserving editing of configuration text held in a CMyStringListT,
// one node per line: find, read, set, rename, list and delete entries by a
// section path, touching only the lines concerned. The text may come from
// the web API or an administrator: names and values that would add lines
// are refused, and no line is written that the loader could not read back:
// no section beside a value of its name at one level (or the reverse), and
// no line behind a section that is never closed.

#include <cstdlib>
#include <cstring>

#include "core/containers/CMyStringListT.h"
#include "core/containers/CStringTokens.h"
#include "core/containers/WildcardMatch.h"
#include "core/text/MyPrintf.h"
#include "core/winport/TextHelpers.h"
#include "streams/config/CCfgTree.h"
#include "streams/config/CfgText.h"

using Node = CMyStringListT::Node;

namespace {

constexpr size_t kPathBuffer = 1024;
constexpr u64 kMaxSegments = 100;
constexpr u32 kMaxIndent = 32;
constexpr size_t kValueBuffer = 8192;

enum class LineKind { kClose, kOpen, kValue };

// One line as the tree reads it, after its leading blanks and tabs.
struct LineParts {
    LineKind kind;
    const char* name;  // not terminated: nameLength bytes
    size_t nameLength;
    const char* rest;  // the text behind the name (its closing quote or ">" excluded)
};

LineParts ParseLine(const char* text) {
    while (CfgIsBlank(*text))
        text++;
    LineParts l{};
    if (text[0] == '<' && text[1] == '/') {
        l.kind = LineKind::kClose;
        l.name = l.rest = text;
        return l;
    }
    if (text[0] == '<' || text[0] == '"') {
        l.kind = text[0] == '<' ? LineKind::kOpen : LineKind::kValue;
        l.name = text + 1;
        const char* end = strchr(l.name, text[0] == '<' ? '>' : '"');
        l.nameLength = end ? static_cast<size_t>(end - l.name) : strlen(l.name);
        l.rest = end ? end + 1 : l.name + l.nameLength;
        return l;
    }
    l.kind = LineKind::kValue;
    l.name = text;
    while (text[l.nameLength] && !CfgIsBlank(text[l.nameLength]))
        l.nameLength++;
    l.rest = text + l.nameLength;
    return l;
}

// A terminated copy of a line's name: in place for usual names, on the heap
// for long ones, so that no name is ever cut.
class NameCopy {
public:
    NameCopy(const char* name, size_t length) {
        m_text = length < sizeof m_small ? m_small : static_cast<char*>(malloc(length + 1));
        if (m_text == nullptr) return;
        memcpy(m_text, name, length);
        m_text[length] = 0;
    }
    ~NameCopy() {
        if (m_text != m_small) free(m_text);
    }
    NameCopy(const NameCopy&) = delete;
    NameCopy& operator=(const NameCopy&) = delete;
    const char* Text() const { return m_text; }

private:
    char m_small[288];
    char* m_text;
};

bool NameMatches(const LineParts& l, const char* name, bool pattern) {
    if (pattern) {
        NameCopy copy(l.name, l.nameLength);
        return copy.Text() && WildcardMatchNoCase(name, copy.Text());
    }
    return strlen(name) == l.nameLength && strncasecmp(name, l.name, l.nameLength) == 0;
}

// Walks from cursor at nesting 0 looking for a section (or value line)
// named name. True with cursor on the match. False with cursor on the
// closing line of the current section, or null at the end of the list. A
// null name only moves the cursor to that closing line.
bool FindTreeEntry(Node*& cursor, const char* name, bool sections, bool pattern) {
    int nesting = 0;
    for (; cursor; cursor = cursor->next) {
        LineParts l = ParseLine(cursor->Text());
        if (l.kind == LineKind::kClose) {
            if (nesting == 0) return false;
            nesting--;
        } else if (l.kind == LineKind::kOpen) {
            if (sections && nesting == 0 && name && NameMatches(l, name, pattern)) return true;
            nesting++;
        } else if (!sections && nesting == 0 && name && NameMatches(l, name, pattern)) {
            return true;
        }
    }
    return false;
}

// True when the walk from cursor runs off the end of the list inside a
// section that is never closed (the loader takes that): a line added at the
// end would land in that section, not at the level the walk began at.
bool EndsInsideOpenSection(Node* cursor) {
    int nesting = 0;
    for (; cursor; cursor = cursor->next) {
        LineKind kind = ParseLine(cursor->Text()).kind;
        if (kind == LineKind::kOpen) {
            nesting++;
        } else if (kind == LineKind::kClose) {
            if (nesting == 0) return false;
            nesting--;
        }
    }
    return nesting > 0;
}

// True when the level that starts at cursor holds an entry of the other
// kind named name: the loader refuses a section named like a value before
// it and drops a value named like a section, so the tree never writes one
// beside the other.
bool OtherKindStands(Node* cursor, const char* name, bool sections) {
    return FindTreeEntry(cursor, name, !sections, false);
}

// A line of depth tabs (at most kMaxIndent) and the given parts; null when
// the heap fails or when it would be longer than the loader reads.
char* BuildLine(u32 depth, const char* a, const char* b = "", const char* c = "", const char* d = "") {
    size_t tabs = depth < kMaxIndent ? depth : kMaxIndent;
    size_t la = strlen(a), lb = strlen(b), lc = strlen(c), ld = strlen(d);
    size_t total = tabs + la + lb + lc + ld;
    if (total > CCfgTree::kMaxLineLength) return nullptr;
    char* line = static_cast<char*>(malloc(total + 1));
    if (line == nullptr) return nullptr;
    char* p = line;
    memset(p, '\t', tabs);
    p += tabs;
    memcpy(p, a, la);
    memcpy(p += la, b, lb);
    memcpy(p += lb, c, lc);
    memcpy(p += lc, d, ld);
    p[ld] = 0;
    return line;
}

// "name rest", with the name in double quotes when it needs them; rest
// begins with its separator or is empty.
char* BuildValueLine(u32 depth, const char* name, const char* rest) {
    if (CfgNameNeedsQuotes(name)) return BuildLine(depth, "\"", name, "\"", rest);
    return BuildLine(depth, name, rest);
}

// The path formatted and split into segments, kept in the object.
struct TreePath {
    char buffer[kPathBuffer];
    char* segments[kMaxSegments];
    u64 count = 0;

    TreePath(const char* format, va_list args) {
        MyVsnprintf(buffer, sizeof buffer, format, args);
        BackslashesToSlashes(buffer);
        count = SplitQuotedInPlace(segments, kMaxSegments, buffer, "/", nullptr, true);
    }
};

struct Resolved {
    Node* cursor;  // first line inside the innermost section (null: the end)
    Node* open;    // opening line of the innermost section (null at the top)
    u32 depth;
};

} // namespace

Node* CMyStringListT::OpenTreeSection(u32 depth, Node* start, const char* name, bool create) {
    Node* cursor = start;
    if (FindTreeEntry(cursor, name, true, false)) return cursor;
    if (!create || !CfgSectionNameWritable(name) || OtherKindStands(start, name, true)) return nullptr;
    if (cursor == nullptr && EndsInsideOpenSection(start)) return nullptr;
    char* close = BuildLine(depth, "</", name, ">");
    char* open = BuildLine(depth, "<", name, ">");
    Node* result = nullptr;
    if (close && open) {
        Node* closeNode = InsertBefore(cursor, close);
        if (closeNode) {
            result = InsertBefore(closeNode, open);
            if (result == nullptr) RemoveAt(closeNode);
        }
    }
    free(close);
    free(open);
    return result;
}

namespace {

// Opens the first sections segments of path in list; false when one is
// missing (or cannot be created).
bool ResolveTreePath(CMyStringListT* list, const TreePath& path, u64 sections, bool create, Resolved* r) {
    r->cursor = list->head;
    r->open = nullptr;
    r->depth = 0;
    for (u64 k = 0; k < sections; k++) {
        Node* open = list->OpenTreeSection(static_cast<u32>(k), r->cursor, path.segments[k], create);
        if (open == nullptr) return false;
        r->open = open;
        r->cursor = open->next;
        r->depth = static_cast<u32>(k + 1);
    }
    return true;
}

// The value line named by the path's last segment, or null.
Node* FindValue(CMyStringListT* list, const TreePath& path) {
    Resolved r;
    if (path.count == 0 || !ResolveTreePath(list, path, path.count - 1, false, &r)) return nullptr;
    Node* cursor = r.cursor;
    return FindTreeEntry(cursor, path.segments[path.count - 1], false, false) ? cursor : nullptr;
}

// The opening line of the section the whole path names, or null.
Node* FindSection(CMyStringListT* list, const TreePath& path, Resolved* r) {
    if (path.count == 0 || !ResolveTreePath(list, path, path.count, false, r)) return nullptr;
    return r->open;
}

struct EnumState {
    CMyStringListT::TreeEnumCallback callback;
    CMyStringListT* context;
};

u64 EnumTreeEntries(CMyStringListT* list, const TreePath& path, bool sections, const EnumState& e) {
    Resolved r;
    if (path.count == 0 || !ResolveTreePath(list, path, path.count - 1, false, &r)) return 0;
    const char* pattern = path.segments[path.count - 1];
    u64 found = 0;
    Node* cursor = r.cursor;
    while (cursor && FindTreeEntry(cursor, pattern, sections, true)) {
        LineParts l = ParseLine(cursor->Text());
        NameCopy name(l.name, l.nameLength);
        if (name.Text()) {
            e.callback(e.context, cursor, name.Text());
            found++;
        }
        cursor = cursor->next;
        if (sections) {
            FindTreeEntry(cursor, nullptr, true, false);  // to the section's closing line
            if (cursor) cursor = cursor->next;
        }
    }
    return found;
}

void AppendName(CMyStringListT* out, Node*, const char* name) {
    out->AddTail(name);
}

} // namespace

Node* CMyStringListT::GetTreeValueV(char* out, const char* path, va_list args) {
    out[0] = 0;
    TreePath p(path, args);
    Node* node = FindValue(this, p);
    if (node == nullptr) return nullptr;
    const char* v = ParseLine(node->Text()).rest;
    while (CfgIsBlank(*v))
        v++;
    size_t n = strlen(v);
    if (n > kValueBuffer - 1) n = kValueBuffer - 1;
    memcpy(out, v, n);
    out[n] = 0;
    TrimChars(out, " \t");
    return node;
}

namespace {

// The line "name value" at depth, or null when the name or value cannot be
// written or the line would be too long to be read back.
char* ComposeValueLine(u32 depth, const char* name, const char* value) {
    if (value == nullptr || CfgHasControlCharacter(value) || !CfgValueNameWritable(name) || depth > kMaxIndent)
        return nullptr;
    size_t vlen = strlen(value);
    char* rest = static_cast<char*>(malloc(vlen + 2));
    if (rest == nullptr) return nullptr;
    rest[0] = ' ';
    memcpy(rest + 1, value, vlen + 1);
    char* line = BuildValueLine(depth, name, rest);
    free(rest);
    return line;
}

// Rewrites the value line name found from *cursor, or inserts line where
// the search stopped; *cursor moves to the line set. Frees line.
Node* PutValueLine(CMyStringListT* list, Node** cursor, const char* name, char* line) {
    if (OtherKindStands(*cursor, name, false)) {
        free(line);
        return nullptr;
    }
    Node* at = *cursor;
    bool found = FindTreeEntry(at, name, false, false);
    if (!found && at == nullptr && EndsInsideOpenSection(*cursor)) {
        free(line);
        return nullptr;
    }
    Node* result = found ? list->ReplaceAt(&at, line) : list->InsertBefore(at, line);
    free(line);
    if (result) *cursor = result;
    return result;
}

} // namespace

Node* CMyStringListT::SetTreeValueAt(u32 depth, Node** cursor, const char* name, const char* value) {
    char* line = ComposeValueLine(depth, name, value);
    return line ? PutValueLine(this, cursor, name, line) : nullptr;
}

Node* CMyStringListT::SetTreeValueV(const char* value, const char* path, va_list args) {
    TreePath p(path, args);
    if (p.count == 0) return nullptr;
    const char* name = p.segments[p.count - 1];
    for (u64 k = 0; k + 1 < p.count; k++)
        if (!CfgSectionNameWritable(p.segments[k])) return nullptr;
    // Build the line first: a value too long to be read back changes nothing.
    char* line = ComposeValueLine(static_cast<u32>(p.count - 1), name, value);
    Resolved r;
    if (line == nullptr || !ResolveTreePath(this, p, p.count - 1, true, &r)) {
        free(line);
        return nullptr;
    }
    Node* cursor = r.cursor;
    return PutValueLine(this, &cursor, name, line);
}

Node* CMyStringListT::FindTreeValueV(const char* path, va_list args) {
    TreePath p(path, args);
    return FindValue(this, p);
}

Node* CMyStringListT::CreateTreeNodeV(const char* path, va_list args) {
    TreePath p(path, args);
    Resolved r;
    if (p.count == 0 || p.count > kMaxIndent || !ResolveTreePath(this, p, p.count, true, &r)) return nullptr;
    return r.cursor;
}

bool CMyStringListT::DeleteTreeEntryV(const char* path, va_list args) {
    TreePath p(path, args);
    Resolved r;
    Node* open = FindSection(this, p, &r);
    if (open == nullptr) return false;
    Node* close = open->next;
    FindTreeEntry(close, nullptr, true, false);
    Node* stop = close ? close->next : nullptr;
    for (Node* n = open; n != stop;) {
        Node* next = n->next;
        RemoveAt(n);
        n = next;
    }
    return true;
}

Node* CMyStringListT::RenameTreeValueV(const char* newName, const char* path, va_list args) {
    TreePath p(path, args);
    if (!CfgValueNameWritable(newName)) return nullptr;
    Node* node = FindValue(this, p);
    Resolved parent;
    if (node == nullptr || !ResolveTreePath(this, p, p.count - 1, false, &parent) ||
        OtherKindStands(parent.cursor, newName, false))
        return nullptr;
    LineParts l = ParseLine(node->Text());
    // Keep the separator and spacing in front of the value; a quoted name may
    // have none, and the new one needs a blank there.
    const char* sep = (*l.rest && !CfgIsBlank(*l.rest)) ? " " : "";
    char* rest = BuildLine(0, sep, l.rest);
    char* line = rest ? BuildValueLine(static_cast<u32>(p.count - 1), newName, rest) : nullptr;
    Node* result = line ? ReplaceAt(&node, line) : nullptr;
    free(rest);
    free(line);
    return result;
}

Node* CMyStringListT::RenameTreeSectionV(const char* newName, const char* path, va_list args) {
    TreePath p(path, args);
    if (!CfgSectionNameWritable(newName)) return nullptr;
    Resolved r;
    Node* open = FindSection(this, p, &r);
    Resolved parent;
    if (open == nullptr || !ResolveTreePath(this, p, p.count - 1, false, &parent) ||
        OtherKindStands(parent.cursor, newName, true))
        return nullptr;
    // Nor onto a sibling section's name: the loader would merge the two,
    // and a value of one beside a section of the other would make the
    // text fail to load.
    for (Node* sibling = parent.cursor; sibling != nullptr && FindTreeEntry(sibling, newName, true, false);) {
        if (sibling != open) return nullptr;
        Node* close = sibling->next;
        FindTreeEntry(close, nullptr, true, false);
        sibling = close != nullptr ? close->next : nullptr;
    }
    u32 depth = r.depth - 1;
    char* openLine = BuildLine(depth, "<", newName, ">");
    char* closeLine = BuildLine(depth, "</", newName, ">");
    Node* result = nullptr;
    if (openLine && closeLine) {
        Node* close = open->next;
        FindTreeEntry(close, nullptr, true, false);
        result = ReplaceAt(&open, openLine);
        if (result && close) ReplaceAt(&close, closeLine);
    }
    free(openLine);
    free(closeLine);
    return result;
}

u64 CMyStringListT::ListTreeSectionsV(CMyStringListT* out, const char* path, va_list args) {
    TreePath p(path, args);
    return EnumTreeEntries(this, p, true, EnumState{AppendName, out});
}

u64 CMyStringListT::ListTreeValuesV(CMyStringListT* out, const char* path, va_list args) {
    TreePath p(path, args);
    return EnumTreeEntries(this, p, false, EnumState{AppendName, out});
}

u64 CMyStringListT::EnumTreeValuesV(TreeEnumCallback callback, CMyStringListT* context, const char* path,
                                    va_list args) {
    TreePath p(path, args);
    return EnumTreeEntries(this, p, false, EnumState{callback, context});
}

bool CMyStringListT::AppendTreeSectionV(const CMyStringListT* source, const char* path, va_list args) {
    TreePath p(path, args);
    Resolved r;
    // Resolving without create leaves the source unchanged.
    if (FindSection(const_cast<CMyStringListT*>(source), p, &r) == nullptr) return false;
    Node* end = r.cursor;
    FindTreeEntry(end, nullptr, true, false);
    for (Node* n = r.cursor; n != end; n = n->next)
        AddTail(n->Text());
    return true;
}

i64 CMyStringListT::CheckTreeBalance() const {
    i64 balance = 0;
    for (Node* n = head; n; n = n->next) {
        LineKind k = ParseLine(n->Text()).kind;
        if (k == LineKind::kOpen) balance++;
        if (k == LineKind::kClose) balance--;
    }
    return balance;
}

// ---- printf-style forms ----

#define VX_TREE_FORWARD(Result, FName, VName, Params, Args, Last) \
    Result CMyStringListT::FName Params {                          \
        va_list args;                                              \
        va_start(args, Last);                                      \
        Result r = VName Args;                                     \
        va_end(args);                                              \
        return r;                                                  \
    }

VX_TREE_FORWARD(Node*, GetTreeValueF, GetTreeValueV, (char* out, const char* path, ...), (out, path, args), path)
VX_TREE_FORWARD(Node*, SetTreeValueF, SetTreeValueV, (const char* value, const char* path, ...), (value, path, args), path)
VX_TREE_FORWARD(Node*, FindTreeValueF, FindTreeValueV, (const char* path, ...), (path, args), path)
VX_TREE_FORWARD(Node*, CreateTreeNodeF, CreateTreeNodeV, (const char* path, ...), (path, args), path)
VX_TREE_FORWARD(bool, DeleteTreeEntryF, DeleteTreeEntryV, (const char* path, ...), (path, args), path)
VX_TREE_FORWARD(Node*, RenameTreeValueF, RenameTreeValueV, (const char* newName, const char* path, ...),
                (newName, path, args), path)
VX_TREE_FORWARD(Node*, RenameTreeSectionF, RenameTreeSectionV, (const char* newName, const char* path, ...),
                (newName, path, args), path)
VX_TREE_FORWARD(u64, ListTreeSectionsF, ListTreeSectionsV, (CMyStringListT* out, const char* path, ...),
                (out, path, args), path)
VX_TREE_FORWARD(u64, ListTreeValuesF, ListTreeValuesV, (CMyStringListT* out, const char* path, ...),
                (out, path, args), path)
VX_TREE_FORWARD(u64, EnumTreeValuesF, EnumTreeValuesV,
                (TreeEnumCallback callback, CMyStringListT* context, const char* path, ...),
                (callback, context, path, args), path)
VX_TREE_FORWARD(bool, AppendTreeSectionF, AppendTreeSectionV, (const CMyStringListT* source, const char* path, ...),
                (source, path, args), path)
