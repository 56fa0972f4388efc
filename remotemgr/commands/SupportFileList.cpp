/*
 * Collects paths or bare names from directory trees by wildcard and can drop entries again by a
 * second wildcard. Both work on the one list m_paths, so several calls to Add accumulate and
 * Remove acts on what was gathered before it.
 */
#include "remotemgr/commands/SupportFileList.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include "core/containers/WildcardMatch.h"
#include "core/strings/FString.h"

u32 SupportFileList::Add(const char* directory, const char* pattern, u32 flags) {
    return AddBelow(directory, pattern, flags, 0);
}

u32 SupportFileList::AddBelow(const char* directory, const char* pattern, u32 flags, u32 depth) {
    DIR* dir = opendir(directory);
    // A directory that cannot be opened adds nothing and raises no error.
    if (dir == nullptr) return 0;
    u32 added = 0;
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        FString_G path;
        path.AppendFormat("%s/%s", directory, name);
        struct stat info;
        // lstat does not follow symbolic links, so a link is neither listed nor entered and cannot
        // cause a loop.
        if (lstat(path.CStr(), &info) != 0) continue;
        const bool isDirectory = S_ISDIR(info.st_mode);
        const bool isFile = S_ISREG(info.st_mode);
        const bool wanted = ((flags & kFiles) != 0 && isFile) || ((flags & kDirectories) != 0 && isDirectory);
        if (wanted && WildcardMatchNoCase(pattern, name)) {
            m_paths.AddTail((flags & kNamesOnly) != 0 ? name : path.CStr());
            ++added;
        }
        // Subdirectories are entered even when their own name does not match the pattern.
        if (isDirectory && (flags & kRecurse) != 0 && depth + 1 < kMaxDepth)
            added += AddBelow(path.CStr(), pattern, flags, depth + 1);
    }
    closedir(dir);
    return added;
}

u32 SupportFileList::Remove(const char* pattern) {
    u32 removed = 0;
    CMyStringListT::Node* node = m_paths.head;
    while (node != nullptr) {
        // Read before RemoveAt, which takes node out of the list.
        CMyStringListT::Node* next = node->next;
        if (WildcardMatchNoCase(pattern, node->Text())) {
            m_paths.RemoveAt(node);
            ++removed;
        }
        node = next;
    }
    return removed;
}
