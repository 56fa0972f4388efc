/*
 * Turns configuration text into nested hash tables and back. Loading recurses once for each open
 * section, with one line buffer and one error record shared by all levels; saving walks the same
 * shape in reverse. A table entry points to a heap Record that is either a value with its text in
 * the same block or the owner of a child tree, and the tree frees these records itself. SetValue
 * tests a change against the writer's limits before it touches anything, so that what it adds can
 * be loaded again. Getters and cursors hand out pointers into the tree, which end with the entry
 * or with its replacement.
 */
#include "streams/config/CCfgTree.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/containers/CStringTokens.h"
#include "core/containers/WildcardMatch.h"
#include "core/sync/Interlocked.h"
#include "core/text/MyPrintf.h"
#include "core/text/ParseSizeWithUnit.h"
#include "streams/config/CfgText.h"
#include "streams/stream/CMyStream.h"

namespace {

constexpr u64 kBuckets = 64;
constexpr u64 kNoLimit = ~u64(0);
constexpr size_t kPathBuffer = 1024;
constexpr u64 kMaxPathSegments = 100;
// Together with the separator a prefix takes at most 769 bytes of a key, which leaves 253 for the
// next name; the subtraction in Flatten therefore cannot wrap.
constexpr size_t kMaxFlattenPrefix = 768;
constexpr size_t kFlattenKey = 1023;  // keys stay below this length

CCfgTree::WarningHandler g_warningHandler = nullptr;
void* g_warningContext = nullptr;

CCfgTree::Record* RecordOf(const CMyHashTable::Entry* e) {
    return static_cast<CCfgTree::Record*>(e->value);
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Length of a value line as Save writes it, without indentation and LF.
size_t ValueLineLength(const char* name, const char* text) {
    // The 1 is the blank between name and text. Name "a b" with text "yes" gives 3 + 1 + 3 = 7,
    // and 9 with the quotes its blank calls for.
    size_t n = strlen(name) + 1 + strlen(text);
    return CfgNameNeedsQuotes(name) ? n + 2 : n;
}

// A writable copy of a path, split in place at "/" and "\\".
class PathCopy {
public:
    // strdup may fail, so users test Text() for null before they walk the path.
    explicit PathCopy(const char* path) : m_text(strdup(path)) {}
    ~PathCopy() { free(m_text); }
    PathCopy(const PathCopy&) = delete;
    PathCopy& operator=(const PathCopy&) = delete;
    char* Text() const { return m_text; }

private:
    char* m_text;
};

// Cuts the segment at p; returns the start of the next one, or null when p
// held the last segment.
char* CutSegment(char* p) {
    // "a/b" becomes "a" and the result points at "b". For "a/" the result is an empty string, not
    // null: SetValue then sees an empty last segment, while GetSubTree stops there and ignores the
    // trailing separator.
    while (*p && !IsSeparator(*p))
        p++;
    if (*p == 0) return nullptr;
    *p = 0;
    return p + 1;
}

// Bytes below a blank other than tab, and DEL: never part of a line an
// administrator or the web API writes.
bool HasControlCharacters(const char* p) {
    for (; *p; p++) {
        // Without the cast, bytes from 0x80 up, as in UTF-8 text, would be negative where char is
        // signed and would count as control characters.
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    }
    return false;
}

// Whether section, blanks around it dropped, is the name of length bytes
// (without regard to case): a blank inside the brackets of the opening line
// ("<HTTP_PROXY >") is its own mistake, not one of the closing line.
bool SameTrimmedName(const char* section, const char* name, size_t length) {
    while (CfgIsBlank(*section))
        section++;
    size_t n = strlen(section);
    while (n > 0 && CfgIsBlank(section[n - 1]))
        n--;
    // name is not terminated at length, so the lengths are compared first; otherwise "A" would
    // match the start of "AB".
    return n == length && strncasecmp(section, name, length) == 0;
}

} // namespace

void AppendCfgLoadError(const CCfgLoadError& error, FString& out) {
    // The reasons are compared as pointers, not as texts: only an error that carries these very
    // constants gets the wording with the closing name.
    if (error.reason == CCfgTree::kStrayClosingReason) {
        out.AppendFormat("line %u: closing line </%s> without an open section", error.line, error.closing);
        return;
    }
    if (error.reason == CCfgTree::kOtherClosingReason) {
        out.AppendFormat("line %u: closing line </%s> does not close section <%s> of line %u", error.line,
                         error.closing, error.section, error.sectionLine);
        return;
    }
    out.AppendFormat("line %u: %s", error.line, error.reason != nullptr ? error.reason : "cannot be read");
    if (error.sectionLine != 0)
        out.AppendFormat(" (section %s opened at line %u is not closed)", error.section, error.sectionLine);
}

const char* const CCfgTree::kStrayClosingReason = "closing line without an open section";
const char* const CCfgTree::kOtherClosingReason = "closing line does not close the open section";

// One object serves a whole load. It starts zeroed, so a sectionLine of 0 means that no level has
// named its section yet.
struct CCfgTree::LoadState {
    char* line;
    u32 lineNo;
    CCfgLoadError error;
    LineNoteFn note;
    void* context;

    void Note(const char* reason) const {
        if (note) note(context, lineNo, reason);
    }

    // Returns false so that a caller can record the reason and leave in one statement. The line is
    // the one read last.
    bool Fail(const char* reason) {
        error.line = lineNo;
        error.reason = reason;
        return false;
    }
};

CCfgTree::CCfgTree() {
    m_entries.Init(kBuckets, 0, kNoLimit, -1);
}

CCfgTree::~CCfgTree() {
    FreeEntries();
}

void CCfgTree::FreeEntries() {
    // Deleting a child tree frees its own entries in turn, and the null of a value is harmless.
    // Text and record share one block, so one free covers both; the table itself is emptied only
    // after the walk.
    for (CMyHashTable::Entry* e = m_entries.GetFirst(); e; m_entries.GetNext(e)) {
        Record* r = RecordOf(e);
        delete r->subTree;
        free(r);
    }
    m_entries.RemoveAll();
}

// The count is only kept here; reaching 0 frees nothing.
i32 CCfgTree::AddRef() { return InterlockedIncrement(&m_refCount); }
i32 CCfgTree::Release() { return InterlockedDecrement(&m_refCount); }

void CCfgTree::SetWarningHandler(WarningHandler handler, void* context) {
    g_warningHandler = handler;
    g_warningContext = context;
}

const CCfgTree::Record* CCfgTree::FindRecord(const char* name) const {
    CMyHashTable::Entry* e = m_entries.Find(name);
    return e ? RecordOf(e) : nullptr;
}

// A record already stored under the name is not freed here: the caller either knows that there is
// none, as the loader does, or holds the old pointer and frees it afterwards, as SetValue does.
CCfgTree::Record* CCfgTree::InsertValue(const char* name, const char* text) {
    size_t len = strlen(text);
    Record* r = static_cast<Record*>(malloc(sizeof(Record) + len + 1));
    if (r == nullptr) return nullptr;
    r->subTree = nullptr;
    r->text = reinterpret_cast<char*>(r + 1);
    memcpy(r->text, text, len + 1);
    if (m_entries.Set(name, r, 0) == nullptr) {
        free(r);
        return nullptr;
    }
    return r;
}

// Only for a name that has no entry yet; an existing record would lose its last pointer. The new
// child stays owned by this node, and the caller gets a borrowed pointer.
CCfgTree* CCfgTree::InsertSubTree(const char* name) {
    Record* r = static_cast<Record*>(malloc(sizeof(Record)));
    if (r == nullptr) return nullptr;
    r->subTree = new CCfgTree;
    r->text = nullptr;
    if (m_entries.Set(name, r, 0) == nullptr) {
        delete r->subTree;
        free(r);
        return nullptr;
    }
    return r->subTree;
}

// ---- Loading ----

const char* const CCfgTree::kNulReason = "NUL byte in the text";

bool CCfgTree::LoadFromStream(CMyStream* stream, CCfgLoadError* error) {
    return LoadFromStream(stream, error, nullptr, nullptr);
}

bool CCfgTree::LoadFromStream(CMyStream* stream, CCfgLoadError* error, LineNoteFn note, void* context) {
    LoadState state{};
    state.note = note;
    state.context = context;
    // One byte more than the longest line, for the terminating NUL.
    state.line = static_cast<char*>(malloc(kMaxLineLength + 1));
    bool ok = state.line ? LoadNode(stream, state, 0, nullptr) : state.Fail("out of memory");
    free(state.line);
    // On success the caller's error is left untouched, so it says nothing unless the result is
    // false.
    if (!ok && error) *error = state.error;
    return ok;
}

bool CCfgTree::LoadText(CMyStream* stream) {
    return LoadFromStream(stream, nullptr);
}

// Reads lines into this node until its own closing line or the end of the text. For "<A>", "k 1",
// "</A>" the top call creates A and calls itself on it; the inner call stores k, returns at
// "</A>", and the top call goes on with the next line. Each level overwrites the same line buffer,
// so no pointer into it survives a nested call. section is null only at depth 0.
bool CCfgTree::LoadNode(CMyStream* stream, LoadState& state, u32 depth, const char* section) {
    for (;;) {
        i32 n = stream->ReadLine(state.line, true, false, kMaxLineLength + 1);
        // True at any depth: an unclosed section ends here, and the levels above then meet the
        // same end of text.
        if (n == CMyStream::kLineNone) return true;
        state.lineNo++;
        // A longer line would otherwise come back as two: its tail could
        // open a section or set a key the author never wrote.
        if (n == CMyStream::kLineTooLong) return state.Fail("line too long");
        if (n < 0) return state.Fail("read error");
        // A NUL would silently cut the line: binary data, not a text.
        if (strlen(state.line) != static_cast<size_t>(n)) return state.Fail(kNulReason);
        char* line = state.line;
        // Editors on other systems put a byte-order mark in front of UTF-8.
        if (state.lineNo == 1 && n >= 3 && memcmp(line, kCfgByteOrderMark, 3) == 0) line += 3;
        char* p = CfgStripBlanks(line);
        // Comments go before the check for control characters, so such bytes inside a comment
        // cause no note.
        if (*p == 0 || *p == '#') continue;
        if (HasControlCharacters(p)) {
            state.Note("control characters - line ignored");
            continue;
        }
        // A closing line that closes nothing, or another section than the
        // one open, would make the lines after it belong elsewhere than
        // their author meant (rules and services dropped or moved): the
        // text is refused rather than read in a way nobody wrote.
        if (p[0] == '<' && p[1] == '/') {
            const char* gt = strchr(p + 2, '>');
            if (gt == nullptr) return state.Fail("closing line without '>'");
            const char* name = p + 2;
            while (CfgIsBlank(*name))
                name++;
            // Moves the end back over blanks, so "</ A >" yields the name "A" of length 1.
            // Anything behind the '>' is ignored.
            while (gt > name && CfgIsBlank(gt[-1]))
                gt--;
            const size_t length = static_cast<size_t>(gt - name);
            // Depth is tested first because section is null at the top. Returning gives control
            // back to the level that opened the section.
            if (depth != 0 && SameTrimmedName(section, name, length)) return true;
            // At most 63 bytes are kept, which leaves room for the NUL: a name of 100 bytes is
            // reported by its first 63.
            const size_t kept = length < sizeof state.error.closing - 1 ? length : sizeof state.error.closing - 1;
            memcpy(state.error.closing, name, kept);
            state.error.closing[kept] = 0;
            return state.Fail(depth == 0 ? kStrayClosingReason : kOtherClosingReason);
        }
        if (p[0] == '<') {
            char* gt = strchr(p, '>');
            if (gt == nullptr) return state.Fail("section line without '>'");
            *gt = 0;
            // Unlike in a closing line, blanks inside the brackets stay part of the name. Text
            // behind the '>' is dropped, so "<A> k 1" opens A and sets no k.
            const char* name = p + 1;
            // Tested before the entry is created, so a refused section leaves no empty node. At
            // depth 32 the next section would be level 33 and fails.
            if (depth + 1 > kMaxDepth) return state.Fail("sections nested too deep");
            const Record* r = FindRecord(name);
            if (r && r->subTree == nullptr) return state.Fail("section name is already a value");
            // A section seen before gets its old node back, which merges the two blocks; a key set
            // in the first block keeps its value.
            CCfgTree* sub = r ? r->subTree : InsertSubTree(name);
            if (sub == nullptr) return state.Fail("out of memory");
            // The entry's own copy of the name outlives the line buffer.
            const char* stored = m_entries.Find(name)->Key();
            // The name goes before the next line overwrites the buffer: a
            // load that fails inside names the section still open.
            const u32 openedAt = state.lineNo;
            char opened[sizeof state.error.section];
            const size_t nameLength = strnlen(name, sizeof opened - 1);
            memcpy(opened, name, nameLength);
            opened[nameLength] = 0;
            if (!sub->LoadNode(stream, state, depth + 1, stored)) {
                // The innermost level gets here first and fills in its section. The outer levels
                // then find a line other than 0 and leave it alone; line numbers start at 1, so 0
                // can mean unset.
                if (state.error.sectionLine == 0) {
                    state.error.sectionLine = openedAt;
                    memcpy(state.error.section, opened, sizeof opened);
                }
                return false;
            }
            continue;
        }
        char* key;
        char* value;
        // The key runs to the next double quote, with no way to escape one inside it. No blank is
        // needed after the closing quote: "a b"yes sets the key a b to yes.
        if (*p == '"') {
            key = p + 1;
            char* q = strchr(key, '"');
            if (q) {
                *q = 0;
                value = q + 1;
                while (CfgIsBlank(*value))
                    value++;
            } else {
                state.Note("key quote not closed - the whole line is the key");
                value = key + strlen(key);
            }
        } else {
            key = p;
            char* q = p;
            while (*q && !CfgIsBlank(*q))
                q++;
            // A key alone on its line gets an empty value, since value then points at the
            // terminating NUL. In "port   25" the NUL goes on the first blank and the others are
            // skipped, which leaves "25".
            value = q;
            if (*q) {
                *q = 0;
                value = q + 1;
                while (CfgIsBlank(*value))
                    value++;
            }
        }
        // After "a 1" a second "a 2" is dropped without an error, and so is a value line whose key
        // already names a section. InsertValue copies the text, since the buffer is reused for the
        // next line.
        if (FindRecord(key) == nullptr && InsertValue(key, value) == nullptr)
            return state.Fail("out of memory");
    }
}

// ---- Writing ----

namespace {

// An empty text counts as written without a call to the stream.
bool WriteText(CMyStream* s, const char* text, size_t len) {
    return len == 0 || s->Write(text, static_cast<u32>(len)) == len;
}

// Indentation, unless it would push the line past the reader's limit:
// indentation carries no meaning, a cut line would.
bool WriteIndent(CMyStream* s, u32 depth, size_t lineLength) {
    static const char tabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    // Depths beyond the length of the string share its deepest indentation.
    size_t n = depth < sizeof(tabs) - 1 ? depth : sizeof(tabs) - 1;
    // A line of 8190 characters at depth 2 would come to 8192, one above the limit, and is written
    // without tabs.
    if (lineLength + n > CCfgTree::kMaxLineLength) return true;
    return WriteText(s, tabs, n);
}

} // namespace

bool CCfgTree::Save(CMyStream* stream, u32 depth) const {
    return SaveNode(stream, depth, 0);
}

// depth only sets the indentation, while nesting counts levels from the node being saved, so a
// sub-tree written at a deeper indentation is not charged for it. Writing goes on after a failure:
// &= still makes each call and keeps an earlier false.
bool CCfgTree::SaveNode(CMyStream* s, u32 depth, u32 nesting) const {
    bool ok = true;
    for (CMyHashTable::Entry* e = m_entries.GetFirst(); e; m_entries.GetNext(e)) {
        const Record* r = RecordOf(e);
        if (r->subTree) continue;
        const char* name = e->Key();
        size_t len = ValueLineLength(name, r->text);
        // An entry that would not read back only turns the result false; its line is still
        // written.
        if (len > kMaxLineLength || !CfgValueNameWritable(name) || CfgHasLineBreak(r->text))
            ok = false;
        bool quote = CfgNameNeedsQuotes(name);
        ok &= WriteIndent(s, depth, len);
        if (quote) ok &= s->PutChar('"');
        ok &= WriteText(s, name, strlen(name));
        if (quote) ok &= s->PutChar('"');
        ok &= s->PutChar(' ');
        ok &= WriteText(s, r->text, strlen(r->text));
        ok &= s->PutChar('\n');
    }
    for (CMyHashTable::Entry* e = m_entries.GetFirst(); e; m_entries.GetNext(e)) {
        const Record* r = RecordOf(e);
        if (r->subTree == nullptr) continue;
        const char* name = e->Key();
        size_t nameLen = strlen(name);
        // The closing line is the longer of the two, with "</" and ">" around the name, hence 3.
        // The nesting test mirrors the one in LoadNode.
        if (nameLen + 3 > kMaxLineLength || !CfgSectionNameWritable(name) || nesting + 1 > kMaxDepth)
            ok = false;
        ok &= WriteIndent(s, depth, nameLen + 2);
        ok &= s->PutChar('<');
        ok &= WriteText(s, name, nameLen);
        ok &= WriteText(s, ">\n", 2);
        ok &= r->subTree->SaveNode(s, depth + 1, nesting + 1);
        ok &= WriteIndent(s, depth, nameLen + 3);
        ok &= WriteText(s, "</", 2);
        ok &= WriteText(s, name, nameLen);
        ok &= WriteText(s, ">\n", 2);
    }
    return ok;
}

// ---- Paths ----

bool CCfgTree::SetValue(const char* path, const char* value, bool overwrite) {
    if (path == nullptr || *path == 0) return false;
    PathCopy copy(path);
    if (copy.Text() == nullptr) return false;

    // Check everything first, so that a refused call creates nothing.
    if (value) {
        if (CfgHasLineBreak(value)) return false;
        size_t vlen = strlen(value);
        // The loader strips blanks at both ends, so such a value would come back changed. An empty
        // value is allowed.
        if (vlen && (CfgIsBlank(value[0]) || CfgIsBlank(value[vlen - 1]))) return false;
        u32 sections = 0;
        for (char* p = copy.Text();;) {
            char* seg = p;
            p = CutSegment(p);
            if (p == nullptr) {
                if (!CfgValueNameWritable(seg) || ValueLineLength(seg, value) > kMaxLineLength)
                    return false;
                break;
            }
            // The section has to fit as a closing line too, which adds 3 characters to its name.
            if (!CfgSectionNameWritable(seg) || strlen(seg) + 3 > kMaxLineLength) return false;
            if (++sections > kMaxDepth) return false;
            // Only the cut before p is undone. A backslash comes back as "/", which splits at the
            // same place: "A\B\k" is walked again as sections A and B and value k.
            p[-1] = '/';  // undo the cut for the walk below
        }
    }

    // Walks down from this node, one section a segment. A missing section is created when setting,
    // and ends the call with success when deleting.
    CCfgTree* node = this;
    for (char* p = copy.Text();;) {
        char* seg = p;
        p = CutSegment(p);
        if (p == nullptr) {
            CMyHashTable::Entry* e = node->m_entries.Find(seg);
            if (value == nullptr) {
                if (e == nullptr) return true;
                // The record is fetched before Remove, after which the entry can no longer be
                // used. A sub-tree at the last segment is deleted with all it holds.
                Record* r = RecordOf(e);
                node->m_entries.Remove(seg, nullptr);
                delete r->subTree;
                free(r);
                return true;
            }
            if (e == nullptr) return node->InsertValue(seg, value) != nullptr;
            // The old record is freed only after the new one is in place. If memory runs out for
            // the new one, the old value stays, and value may even point into the old text, since
            // it is copied before the free.
            Record* old = RecordOf(e);
            if (old->subTree || !overwrite) return false;
            Record* r = node->InsertValue(seg, value);  // replaces the entry's pointer
            if (r == nullptr) return false;
            free(old);
            return true;
        }
        const Record* r = node->FindRecord(seg);
        // A value in the middle of the path is refused for deletion as well, not treated as
        // missing.
        if (r && r->subTree == nullptr) return false;
        if (r) {
            node = r->subTree;
        } else if (value == nullptr) {
            return true;
        } else if ((node = node->InsertSubTree(seg)) == nullptr) {
            return false;
        }
    }
}

CCfgTree* CCfgTree::GetSubTree(const char* path) {
    if (path == nullptr || *path == 0) return this;
    PathCopy copy(path);
    if (copy.Text() == nullptr) return nullptr;
    CCfgTree* node = this;
    // The test of *p ends the walk at a trailing separator, so "a/" and "a" give the same node. A
    // doubled separator inside the path makes an empty segment, which is looked up like any other
    // name.
    for (char* p = copy.Text(); p && *p;) {
        char* seg = p;
        p = CutSegment(p);
        const Record* r = node->FindRecord(seg);
        if (r == nullptr || r->subTree == nullptr) return nullptr;
        node = r->subTree;
    }
    return node;
}

// ---- Getters ----

const char* CCfgTree::GetString(const char* name, const char* def) const {
    const Record* r = FindRecord(name);
    // The text of a section is null, so a name that denotes one falls back to the default too.
    return r && r->text ? r->text : def;
}

const char* CCfgTree::GetPathStringF(const char* def, const char* format, ...) const {
    char buffer[kPathBuffer];
    va_list args;
    va_start(args, format);
    MyVsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    char* segments[kMaxPathSegments];
    u64 n = SplitQuotedInPlace(segments, kMaxPathSegments, buffer, "/\\", nullptr, true);
    if (n == 0) return def;
    // The cast is needed because GetSubTree is not const; the walk changes nothing.
    CCfgTree* node = const_cast<CCfgTree*>(this);
    // Stops before the last segment, which names the value: for "a/b/c" n is 3, so a and b are
    // entered and c is read by GetString.
    for (u64 i = 0; i + 1 < n && node; i++)
        node = node->GetSubTree(segments[i]);
    return node ? node->GetString(segments[n - 1], def) : def;
}

u32 CCfgTree::GetInt(const char* name, u32 def) const {
    const char* v = GetString(name, nullptr);
    if (v == nullptr) return def;
    if (v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        u32 x = 0;
        // "0x1F" gives 1 * 16 + 15 = 31. Reading stops at the first character that is no hex
        // digit, so "0x" alone gives 0. Beyond eight digits the upper ones are shifted out:
        // "0x123456789" gives 0x23456789.
        for (const char* p = v + 2;; p++) {
            int d;
            if (*p >= '0' && *p <= '9') d = *p - '0';
            else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
            else break;
            x = x * 16 + static_cast<u32>(d);
        }
        return x;
    }
    // A negative number wraps into the unsigned result: "-1" gives 4294967295. Text after the
    // digits is ignored.
    return static_cast<u32>(strtol(v, nullptr, 10));
}

bool CCfgTree::GetBool(const char* name, bool def) const {
    const char* v = GetString(name, nullptr);
    if (v == nullptr) return def;
    static const char* const kTrue[] = {"yes", "true", "on", "1"};
    static const char* const kFalse[] = {"no", "false", "off", "0"};
    for (const char* t : kTrue)
        if (strcasecmp(v, t) == 0) return true;
    for (const char* f : kFalse)
        if (strcasecmp(v, f) == 0) return false;
    // Read once into a local, so that the null test and the call use the same pointer.
    WarningHandler handler = g_warningHandler;
    if (handler) {
        char text[512];
        MySnprintf(text, sizeof text, "Value '%s' of option '%s' is not a boolean - using default '%s'", v,
                   name, def ? "yes" : "no");
        // The text lies on this function's stack, so a handler that wants to keep it has to copy
        // it.
        handler(g_warningContext, name, text);
    }
    return def;
}

int CCfgTree::GetChoice(const char* name, int def, ...) const {
    const char* v = GetString(name, nullptr);
    if (v == nullptr) return def;
    va_list args;
    va_start(args, def);
    int result = def;
    for (int i = 0;; i++) {
        // The list must end with a null pointer of type const char*, as nothing else stops the
        // loop. With the keywords "off" and "on" the value "ON" gives 1.
        const char* keyword = va_arg(args, const char*);
        if (keyword == nullptr) break;
        if (strcasecmp(v, keyword) == 0) {
            result = i;
            break;
        }
    }
    va_end(args);
    return result;
}

i64 CCfgTree::GetSizeValue(const char* name, i64 count, i64 unit) const {
    const char* v = GetString(name, nullptr);
    // Multiplied as unsigned, where an overflow wraps instead of being undefined. A count of 10
    // and a unit of 1024 give 10240.
    if (v == nullptr) return static_cast<i64>(static_cast<u64>(count) * static_cast<u64>(unit));
    return ParseSizeWithUnit(v, unit);
}

// ---- Listing ----

u64 CCfgTree::CollectNames(const char* pattern, CMyStringListT* list, bool subTrees) const {
    u64 added = 0;
    for (CMyHashTable::Entry* e = m_entries.GetFirst(); e; m_entries.GetNext(e)) {
        if ((RecordOf(e)->subTree != nullptr) != subTrees) continue;
        if (!WildcardMatchNoCase(pattern, e->Key())) continue;
        // A name the list did not take is not counted, so the result can be lower than the number
        // of matches.
        if (list->AddTail(e->Key())) added++;
    }
    return added;
}

u64 CCfgTree::Flatten(CMyHashTable* table, const char* prefix) const {
    // This also applies to the recursive calls: once the key of a section grows beyond the limit,
    // everything below it is left out while the rest of the tree is still added.
    if (prefix && strlen(prefix) > kMaxFlattenPrefix) return 0;
    char key[kFlattenKey + 1];
    size_t base = 0;
    if (prefix) {
        // A null prefix adds no separator, so keys at the top are bare names.
        base = strlen(prefix);
        memcpy(key, prefix, base);
        key[base++] = '/';
    }
    for (CMyHashTable::Entry* e = m_entries.GetFirst(); e; m_entries.GetNext(e)) {
        size_t n = strlen(e->Key());
        // A name that does not fit is cut without notice. With a prefix of 768 the base is 769,
        // and a name of 300 keeps 253 characters.
        if (base + n > kFlattenKey - 1) n = kFlattenKey - 1 - base;
        memcpy(key + base, e->Key(), n);
        key[base + n] = 0;
        const Record* r = RecordOf(e);
        if (r->subTree)
            r->subTree->Flatten(table, key);
        else
            table->Set(key, r->text, strlen(r->text) + 1);
    }
    return table->GetCount();
}

// ---- Cursors ----

namespace {

CMyHashTable::Entry* SkipTo(const CMyHashTable& table, CMyHashTable::Entry* e, bool subTrees) {
    // Stays on e when it is already of the wanted kind; otherwise GetNext moves e itself until one
    // fits or the table ends.
    while (e && (RecordOf(e)->subTree != nullptr) != subTrees)
        if (!table.GetNext(e)) return nullptr;
    return e;
}

} // namespace

CCfgTree::Cursor CCfgTree::FirstValue() const {
    return SkipTo(m_entries, m_entries.GetFirst(), false);
}

CCfgTree::Cursor CCfgTree::FirstSubTree() const {
    return SkipTo(m_entries, m_entries.GetFirst(), true);
}

// The cursor must come from FirstValue or an earlier call here: both leave it on a value or at
// null, so the text handed out is not null. On return it already stands on the following value,
// and removing that entry would leave it dangling.
const char* CCfgTree::NextValue(Cursor* cursor, const char** text) const {
    Cursor e = *cursor;
    if (e == nullptr) return nullptr;
    if (text) *text = RecordOf(e)->text;
    Cursor next = e;
    *cursor = m_entries.GetNext(next) ? SkipTo(m_entries, next, false) : nullptr;
    return e->Key();
}

// Works like NextValue, for a cursor from FirstSubTree. The sub-tree handed out still belongs to
// this node and must not be deleted by the caller.
const char* CCfgTree::NextSubTree(Cursor* cursor, CCfgTree** subTree) const {
    Cursor e = *cursor;
    if (e == nullptr) return nullptr;
    if (subTree) *subTree = RecordOf(e)->subTree;
    Cursor next = e;
    *cursor = m_entries.GetNext(next) ? SkipTo(m_entries, next, true) : nullptr;
    return e->Key();
}
