#include "remotemgr/commands/ConfigTextCheck.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/containers/CMyHashTable.h"
#include "service/config/ConfigKeyTable.h"
#include "streams/config/CCfgTree.h"
#include "streams/config/CfgText.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

// The first line that the loader skipped for its control characters.
void NoteControlCharacters(void* context, u32 line, const char* reason) {
    u32* first = static_cast<u32*>(context);
    if (*first == 0 && strncmp(reason, "control characters", 18) == 0) *first = line;
}

// The name of a section line "<NAME>" or "</NAME>" from after the "<" or
// "</": up to ">" (or the end), blanks around it dropped.
void SectionName(const char* from, FString& name) {
    const char* end = strchr(from, '>');
    u32 length = static_cast<u32>(end != nullptr ? end - from : strlen(from));
    while (length > 0 && (from[length - 1] == ' ' || from[length - 1] == '\t')) --length;
    while (length > 0 && (*from == ' ' || *from == '\t')) {
        ++from;
        --length;
    }
    name.Empty();
    name.AppendBytes(reinterpret_cast<const u8*>(from), length);
}

// One open section of the line scan.
struct OpenSection {
    FString_G name;
    u32 line = 0;
};

// The key of a value line as the loader reads it: a quoted key up to its
// closing quote, else up to the first blank or tab.
void ValueKey(const char* p, FString& key) {
    const char* start = p;
    const char* end;
    if (*p == '"') {
        start = p + 1;
        end = strchr(start, '"');
        if (end == nullptr) end = start + strlen(start);
    } else {
        end = p + strcspn(p, " \t");
    }
    key.Empty();
    key.AppendBytes(reinterpret_cast<const u8*>(start), static_cast<u32>(end - start));
}

// Reads the lines as the loader does and checks that the section lines
// balance and that no key is set twice in one section (the loader uses the
// first and drops the other without a word: an added line that seems to
// change a setting would change nothing). False with the first fault in
// reason.
bool CheckLines(CMyStream& stream, FString& reason) {
    char* line = static_cast<char*>(malloc(CCfgTree::kMaxLineLength + 1));
    if (line == nullptr) {
        reason.AssignCStr("out of memory");
        return false;
    }
    // "SECTION/.../key" (any case, as the loader compares) to the line
    // that set it first.
    CMyHashTable keys;
    if (!keys.Init(CMyHashTable::kMinBuckets, 0, ~u64(0), -1)) {
        free(line);
        reason.AssignCStr("out of memory");
        return false;
    }
    FString_G setting;
    // The loader refuses deeper nesting before this scan runs.
    OpenSection open[CCfgTree::kMaxDepth + 1];
    u32 depth = 0;
    u32 number = 0;
    bool ok = true;
    FString_G name;
    for (;;) {
        const i32 n = stream.ReadLine(line, true, false, CCfgTree::kMaxLineLength + 1);
        if (n == CMyStream::kLineNone) break;
        ++number;
        if (n < 0) {
            reason.Format("line %u cannot be read", number);
            ok = false;
            break;
        }
        // The loader takes a byte-order mark for part of the first line:
        // its section line would be a key, and the fault found far below.
        if (number == 1 && strncmp(line, "\xEF\xBB\xBF", 3) == 0) {
            reason.AssignCStr("line 1 starts with a byte-order mark: the text must be saved without it");
            ok = false;
            break;
        }
        char* p = CfgStripBlanks(line);
        if (*p == 0 || *p == '#') continue;
        if (p[0] == '<' && p[1] == '/') {
            SectionName(p + 2, name);
            if (depth == 0) {
                reason.Format("line %u: closing line </%s> without an open section", number, name.CStr());
                ok = false;
                break;
            }
            const OpenSection& top = open[depth - 1];
            if (strcasecmp(const_cast<FString_G&>(top.name).CStr(), name.CStr()) != 0) {
                reason.Format("line %u: closing line </%s> does not close section <%s> of line %u", number,
                              name.CStr(), const_cast<FString_G&>(top.name).CStr(), top.line);
                ok = false;
                break;
            }
            --depth;
            continue;
        }
        if (p[0] != '<') {
            // Joined with line feeds, which no name can hold: a key may hold
            // "/" (a URL of a list), and "A/b" set in one section is not b
            // of its sub-section A.
            setting.Empty();
            for (u32 i = 0; i < depth; ++i) {
                setting.Append(open[i].name.Data(), open[i].name.Length());
                setting.AppendChar('\n');
            }
            ValueKey(p, name);
            setting.Append(name.Data(), name.Length());
            if (const CMyHashTable::Entry* first = keys.Find(setting.CStr())) {
                u32 firstLine = 0;
                memcpy(&firstLine, first->value, sizeof firstLine);
                setting.ReplaceChar('\n', '/');
                reason.Format("line %u: %s is set again (line %u sets it first; the service would use only that one)",
                              number, setting.CStr(), firstLine);
                ok = false;
                break;
            }
            if (keys.Set(setting.CStr(), &number, sizeof number) == nullptr) {
                reason.AssignCStr("out of memory");
                ok = false;
                break;
            }
            continue;
        }
        // The loader takes the name as written up to '>': "<HTTP_PROXY >"
        // opens a section of another name, whose settings the service then
        // never uses, while its closing line still seems to match.
        const char* gt = strchr(p, '>');
        if (gt != nullptr && gt > p + 1 && (CfgIsBlank(p[1]) || CfgIsBlank(gt[-1]))) {
            SectionName(p + 1, name);
            reason.Format("line %u: section line %.*s has a blank inside its brackets: the service would not read "
                          "it as <%s>",
                          number, static_cast<int>(gt + 1 - p), p, name.CStr());
            ok = false;
            break;
        }
        if (depth >= CCfgTree::kMaxDepth) {
            reason.Format("line %u: sections nested too deep", number);
            ok = false;
            break;
        }
        SectionName(p + 1, open[depth].name);
        open[depth].line = number;
        ++depth;
    }
    free(line);
    if (ok && depth != 0) {
        const OpenSection& top = open[depth - 1];
        reason.Format("line %u: section <%s> is never closed", top.line, const_cast<OpenSection&>(top).name.CStr());
        ok = false;
    }
    return ok;
}

// Whether the tree holds a section at its top that the service reads.
bool HasKnownSection(const CCfgTree& tree) {
    CCfgTree::Cursor cursor = tree.FirstSubTree();
    while (cursor != nullptr) {
        const char* name = tree.NextSubTree(&cursor, nullptr);
        if (name != nullptr && FindConfigSection(&name, 1) != nullptr) return true;
    }
    return false;
}

}  // namespace

bool CheckConfigurationText(const char* path, FString& reason) {
    CMyStreamHandle stream(INVALID_HANDLE_VALUE, 0);
    if (!stream.OpenSequentialRead(path)) {
        reason.AssignCStr("the received text cannot be read");
        return false;
    }
    // An empty text is the loader's to refuse, in its own words.
    if (stream.GetSize() == 0) return true;
    // The loader's own reading first: what it refuses is refused with its
    // words.
    CCfgTree tree;
    CCfgLoadError error{};
    u32 controlLine = 0;
    if (!tree.LoadFromStream(&stream, &error, NoteControlCharacters, &controlLine)) {
        if (error.reason == CCfgTree::kNulReason)
            reason.Format("line %u holds a NUL byte: binary data, not a configuration text", error.line);
        else
            reason.Format("line %u: %s", error.line, error.reason != nullptr ? error.reason : "cannot be read");
        return false;
    }
    if (controlLine != 0) {
        reason.Format("line %u holds control characters: not a configuration text", controlLine);
        return false;
    }
    if (!stream.SeekChecked(0, 0)) {
        reason.AssignCStr("the received text cannot be read");
        return false;
    }
    if (!CheckLines(stream, reason)) return false;
    if (!HasKnownSection(tree)) {
        reason.AssignCStr("no section that the service reads (such as <SERVICES> or <ACCESS>): not a configuration");
        return false;
    }
    return true;
}
