#include "service/dirs/WorkingDirectories.h"

#include <unistd.h>

#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/winport/FileFind.h"
#include "service/base/CheckDirectoryWritable.h"
#include "streams/config/CCfgTree.h"

namespace {

// directory = the value of key (def when missing), tested for writing.
bool SetupDirectory(FString& messages, const CCfgTree* tree, FString_G& directory, const char* key,
                    const char* def) {
    const char* value = tree->GetString(key, def);
    if (!CheckConfigPath(messages, value, key))
        return false;
    directory.SetCStr(value);
    return CheckDirectoryWritable(messages, directory, key, true);
}

// directory = base + name, normalised and tested when test is set.
bool SetupSubdirectory(FString& messages, const FString& base, const char* name, FString_G& directory,
                       const char* option, bool test) {
    directory.AssignFString(base);
    directory.AppendCString(name);
    return CheckDirectoryWritable(messages, directory, option, test);
}

void DeleteMatching(const FString_G& directory, const char* pattern) {
    if (directory.IsEmpty())
        return;
    FString_G search(directory);
    search.AppendCString(pattern);
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(search.CStr(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        FString_G path(directory);
        path.AppendCString(data.cFileName);
        unlink(path.CStr());
    } while (FindNextFileA(find, &data));
    FindClose(find);
}

}  // namespace

bool CheckConfigPath(FString& messages, const char* value, const char* option) {
    if (value != nullptr && value[0] != '\0' && strstr(value, "..") == nullptr)
        return true;
    messages.AppendFormat("ERROR: Invalid path '%s' (specified via option '%s') - aborting\n",
                          value != nullptr ? value : "", option);
    return false;
}

bool SetupWorkingDirectories(ConfigSnapshot* snapshot, const char* configDirectory, FString& messages) {
    FString_G certs;
    certs.SetCStr(configDirectory != nullptr ? configDirectory : "");
    certs.AppendCString("certs");
    if (!CheckDirectoryWritable(messages, certs, "certs", true))
        return false;

    WorkingDirectories& dirs = snapshot->dirs;
    return SetupDirectory(messages, snapshot, dirs.tmp, "tmppath", "tmp/") &&
           SetupSubdirectory(messages, dirs.tmp, "mail", dirs.tmpMail, "tmppath", true) &&
           SetupSubdirectory(messages, dirs.tmp, "scan", dirs.tmpScan, "tmppath", true) &&
           SetupSubdirectory(messages, dirs.tmp, "sigqa", dirs.sigqa, "tmppath", true) &&
           SetupDirectory(messages, snapshot, dirs.store, "storepath", "store/") &&
           SetupDirectory(messages, snapshot, dirs.quarantine, "quarantinepath", "quarantine/");
}

bool SetupMailDirectories(ConfigSnapshot* snapshot, FString& messages) {
    FString_G base;
    base.SetCStr(snapshot->GetPathStringF("mail", "smtp/path"));
    base.NormalizeSlashes(3);
    const bool relay = (snapshot->GetServiceMask() & SVC_SMTP) != 0;
    WorkingDirectories& dirs = snapshot->dirs;
    return SetupSubdirectory(messages, base, "in", dirs.spoolIn, "smtp/path", relay) &&
           SetupSubdirectory(messages, base, "scan", dirs.spoolScan, "smtp/path", relay) &&
           SetupSubdirectory(messages, base, "out", dirs.spoolOut, "smtp/path", true);
}

void CleanTemporaryFiles() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr)
        return;
    const WorkingDirectories& dirs = snapshot->dirs;
    // Last pair first.
    DeleteMatching(dirs.tmpScan, "*");
    DeleteMatching(dirs.tmpMail, "*");
    DeleteMatching(dirs.tmp, "content-*");
    DeleteMatching(dirs.tmp, "rm-*");
    ConfigSnapshot::ReleaseRef(snapshot);
}
