#include "remotemgr/commands/ConfigTextLosses.h"

#include <ctype.h>
#include <strings.h>
#include <sys/stat.h>

#include "core/containers/CMyStringListT.h"
#include "remotemgr/AccountGrant.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

// Loads the file at path into tree; false when it cannot be opened or read.
bool LoadFile(const char* path, CCfgTree& tree) {
    CMyStreamHandle stream(INVALID_HANDLE_VALUE, 0);
    return stream.OpenSequentialRead(path) && tree.LoadFromStream(&stream);
}

// Appends name to list (", " between names) in upper case, as the files
// write it, between open and close.
void AppendName(FString& list, const char* name, const char* open = "", const char* close = "") {
    if (!list.IsEmpty()) list.AppendCString(", ");
    list.AppendCString(open);
    for (const char* c = name; *c != 0; ++c) list.AppendChar(static_cast<u8>(toupper(static_cast<unsigned char>(*c))));
    list.AppendCString(close);
}

// The account sections of the remote manager with the write right, named
// as in the file ("USER_ROOT, USER_ADMIN2"); false when there is none.
bool WriteAccounts(CCfgTree& tree, FString* names) {
    CCfgTree* section = tree.GetSubTree("remotemanager");
    bool found = false;
    CCfgTree::Cursor cursor = section != nullptr ? section->FirstSubTree() : nullptr;
    while (cursor != nullptr) {
        CCfgTree* account = nullptr;
        const char* name = section->NextSubTree(&cursor, &account);
        if (account == nullptr || strncasecmp(name, "user_", 5) != 0) continue;
        if (GrantOfRights(account->GetString("rights", "")) != AccountGrant::kWrite) continue;
        found = true;
        if (names != nullptr) AppendName(*names, name);
    }
    return found;
}

// Whether a section holds anything: a value or a section.
bool HoldsEntries(CCfgTree& tree) { return tree.FirstValue() != nullptr || tree.FirstSubTree() != nullptr; }

}  // namespace

bool CheckConfigurationLosses(const char* currentPath, const char* localPath, const char* newPath, FString& reason) {
    // An empty text is the loader's to refuse, in its own words.
    struct stat received;
    if (stat(newPath, &received) == 0 && received.st_size == 0) return true;
    // Both as the loader puts them in force: local.conf first, its keys kept
    // over the main text's. An account local.conf narrows to reading (or a
    // section moved there) is read as in force, not as the main text says.
    CCfgTree current, replacement;
    LoadFile(localPath, current);
    LoadFile(localPath, replacement);
    if (!LoadFile(currentPath, current)) return true;
    if (!LoadFile(newPath, replacement)) {
        reason.AssignCStr("the received text cannot be read");
        return false;
    }
    // A section kept with nothing in it loses as much as one removed: a
    // fragment that names every section but fills only one would otherwise
    // go in.
    FString_G removed, emptied;
    CCfgTree::Cursor cursor = current.FirstSubTree();
    while (cursor != nullptr) {
        CCfgTree* held = nullptr;
        const char* name = current.NextSubTree(&cursor, &held);
        if (name == nullptr) continue;
        CCfgTree* kept = replacement.GetSubTree(name);
        if (kept == nullptr) AppendName(removed, name, "<", ">");
        else if (held != nullptr && HoldsEntries(*held) && !HoldsEntries(*kept)) AppendName(emptied, name, "<", ">");
    }
    FString_G accounts;
    const bool losesWriters = WriteAccounts(current, &accounts) && !WriteAccounts(replacement, nullptr);
    if (removed.IsEmpty() && emptied.IsEmpty() && !losesWriters) return true;
    reason.SetCStr("it would ");
    if (!removed.IsEmpty()) {
        reason.AppendCString(removed.FindChar(0, ',') != FString::kNotFound ? "remove the sections " : "remove the section ");
        reason.AppendCString(removed.CStr());
    }
    if (losesWriters) {
        reason.AppendCString(removed.IsEmpty() ? "remove " : " and ");
        reason.AppendCString("every account with the write right (");
        reason.AppendCString(accounts.CStr());
        reason.AppendChar(')');
    }
    if (!emptied.IsEmpty()) {
        if (!removed.IsEmpty() || losesWriters) reason.AppendCString(" and ");
        reason.AppendCString(emptied.FindChar(0, ',') != FString::kNotFound ? "empty the sections " : "empty the section ");
        reason.AppendCString(emptied.CStr());
    }
    reason.AppendCString(" of the configuration in force; send the whole configuration");
    return false;
}
