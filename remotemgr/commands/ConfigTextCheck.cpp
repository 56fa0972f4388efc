#include "remotemgr/commands/ConfigTextCheck.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "service/config/CConfigKeyPaths.h"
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

// Reads the lines of a text the loader took and checks that every section
// is closed and that no key is set twice in one section, nor named like a
// section opened before it there (the loader uses the first and drops the
// other without a word: an added line that seems to change a setting would
// change nothing). False with the first fault in reason.
bool CheckLines(CMyStream& stream, FString& reason) {
    char* line = static_cast<char*>(malloc(CCfgTree::kMaxLineLength + 1));
    if (line == nullptr) {
        reason.AssignCStr("out of memory");
        return false;
    }
    CConfigKeyPaths paths;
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
        // The loader has refused a closing line that does not close the
        // section open.
        if (p[0] == '<' && p[1] == '/') {
            paths.CloseSection();
            continue;
        }
        if (p[0] != '<') {
            char* key;
            char* value;
            CConfigKeyPaths::SplitValueLine(p, &key, &value);
            u32 firstLine = 0;
            const CConfigKeyPaths::Status status = paths.NoteKey(key, number, &firstLine);
            if (status == CConfigKeyPaths::kSetAgain) {
                paths.KeyPath(key, name);
                reason.Format("line %u: %s is set again (line %u sets it first; the service would use only that one)",
                              number, name.CStr(), firstLine);
                ok = false;
                break;
            }
            if (status == CConfigKeyPaths::kNamesSection) {
                paths.KeyPath(key, name);
                reason.Format("line %u: %s is the name of the section of line %u (the service would not use this "
                              "value)",
                              number, name.CStr(), firstLine);
                ok = false;
                break;
            }
            if (status == CConfigKeyPaths::kNoMemory) {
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
        // The name as the loader takes it: blanks inside the brackets are
        // refused above.
        const u32 nameLength = static_cast<u32>(gt != nullptr ? gt - (p + 1) : strlen(p + 1));
        if (!paths.OpenSection(p + 1, nameLength, number)) {
            reason.Format("line %u: sections nested too deep", number);
            ok = false;
            break;
        }
    }
    free(line);
    if (ok && paths.Depth() != 0) {
        const u32 top = paths.Depth() - 1;
        reason.Format("line %u: section <%s> is never closed", paths.SectionLine(top), paths.SectionName(top));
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
    reason.Empty();
    if (!tree.LoadFromStream(&stream, &error, NoteControlCharacters, &controlLine)) {
        if (error.reason == CCfgTree::kNulReason)
            reason.Format("line %u holds a NUL byte: binary data, not a configuration text", error.line);
        else
            AppendCfgLoadError(error, reason);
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
