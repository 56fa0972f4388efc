#include "remotemgr/commands/LocalConfOverrides.h"

#include <string.h>

#include "core/strings/FString.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

// Loads the file at path into tree; false when it does not open or load.
bool LoadFile(const char* path, CCfgTree& tree) {
    CMyStreamHandle stream(INVALID_HANDLE_VALUE, 0);
    return stream.OpenSequentialRead(path) && tree.LoadFromStream(&stream);
}

// The sub-tree name of tree (null tree: null). A name that holds a path
// separator cannot be looked up as one segment: it counts as missing.
CCfgTree* Child(CCfgTree* tree, const char* name) {
    if (tree == nullptr || strpbrk(name, "/\\") != nullptr) return nullptr;
    return tree->GetSubTree(name);
}

const char* ValueOf(CCfgTree* tree, const char* name) { return tree == nullptr ? nullptr : tree->GetString(name, nullptr); }

bool SameValue(const char* a, const char* b) { return a == b || (a != nullptr && b != nullptr && strcmp(a, b) == 0); }

// Walks local's values and sub-trees beside the same places of the old and
// the new text; path is local's section path ("A/B").
void Compare(CCfgTree* local, CCfgTree* before, CCfgTree* after, FString& path, FString& out) {
    CCfgTree::Cursor cursor = local->FirstValue();
    while (cursor != nullptr) {
        const char* name = local->NextValue(&cursor, nullptr);
        if (SameValue(ValueOf(before, name), ValueOf(after, name))) continue;
        if (!out.IsEmpty()) out.AppendCString("; ");
        if (path.IsEmpty())
            out.AppendFormat("local.conf sets key '%s' (top level), and its value stays in force", name);
        else
            out.AppendFormat("local.conf sets key '%s' in section '%s', and its value stays in force", name,
                             path.CStr());
    }
    cursor = local->FirstSubTree();
    while (cursor != nullptr) {
        CCfgTree* sub = nullptr;
        const char* name = local->NextSubTree(&cursor, &sub);
        const u32 length = path.Length();
        if (length != 0) path.AppendChar('/');
        path.AppendCString(name);
        Compare(sub, Child(before, name), Child(after, name), path, out);
        path.CutRight(path.Length() - length);
    }
}

}  // namespace

bool DescribeLocalConfOverrides(const char* localConf, const char* oldMain, const char* newMain, FString& out) {
    out.Empty();
    CCfgTree local;
    // A local.conf that does not load still holds what it read before the
    // error, and so does the service's configuration.
    CMyStreamHandle stream(INVALID_HANDLE_VALUE, 0);
    if (!stream.OpenSequentialRead(localConf)) return false;
    local.LoadFromStream(&stream);
    CCfgTree before;
    CCfgTree after;
    const bool hadOld = LoadFile(oldMain, before);
    const bool hasNew = LoadFile(newMain, after);
    FString_G path;
    Compare(&local, hadOld ? &before : nullptr, hasNew ? &after : nullptr, path, out);
    return !out.IsEmpty();
}
