/*
 * Turns the state left by a configuration load into a 231 or 232 answer, prepares temporary files
 * for received text, checks file names and lists the URL filter's name tables. The temporary file
 * takes two steps in a fixed order: MakeTempFileName builds the name and deletes a leftover, then
 * CreateTempFile creates the file and fails if the name exists again. Functions that read the
 * current snapshot hold a reference just while they use it, and the table listing works on a
 * private copy after that.
 */
#include "remotemgr/commands/CommandHelpers.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "access/build/AccessControl.h"
#include "access/urlfilter/CURLfilter.h"
#include "config/ConfigSnapshot.h"
#include "core/containers/HeapCString.h"
#include "core/winport/ThreadClock.h"
#include "service/base/StartFailures.h"

void ReportConfigurationState(RemoteManager::tResponse& response, const char* notInForce) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    const bool restart = snapshot != nullptr && snapshot->restartRequired;
    ConfigSnapshot::ReleaseRef(snapshot);
    // A listener or module that cannot run what the configuration asks for
    // (a port in use) leaves it in force but not fully active: the answer
    // says which and why.
    FString_G failures;
    StartFailures::Collect(failures);
    if (notInForce != nullptr && notInForce[0] != 0) {
        // Start failures come first, so the length cut below reaches the caller's text before it
        // reaches them. The separator is added only between two texts.
        if (!failures.IsEmpty()) failures.AppendCString("; ");
        failures.AppendCString(notInForce);
    }
    const bool failed = !failures.IsEmpty();
    if (!restart && !failed) {
        response.Set(231, "Configuration fully active");
        return;
    }
    // The answer is one protocol line: a long list is cut.
    constexpr u32 kMaxFailureText = 2000;
    FString_G text;
    // The parts combine freely: a restart alone gives "Configuration not fully active, restart
    // required", and a failure text x alone gives "Configuration not fully active: x". A list of
    // 2500 characters is printed up to 2000 and ends in " ...".
    text.Format("Configuration not fully active%s%s%.*s%s", restart ? ", restart required" : "", failed ? ": " : "",
                static_cast<int>(kMaxFailureText), failures.CStr(), failures.Length() > kMaxFailureText ? " ..." : "");
    response.Set(232, text.CStr());
}

// The name depends on the directory and the thread alone, so a second call on the same thread
// yields the same name and deletes the file made after the first.
void MakeTempFileName(FString& name) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    const char* directory = snapshot != nullptr ? SnapshotText(snapshot->dirs.tmp) : "";
    // Without a snapshot or a configured directory the name is relative to the working directory:
    // thread 6699 gets tmp/rm-00001a2b.
    if (directory[0] == 0) directory = "tmp/";
    const size_t length = strlen(directory);
    // The directory ends with "/" already; one separator only.
    name.Format("%.*s/rm-%08x", static_cast<int>(length > 1 && directory[length - 1] == '/' ? length - 1 : length),
                directory, GetCurrentThreadId());
    ConfigSnapshot::ReleaseRef(snapshot);
    // CreateTempFile refuses an existing name, so a file left by an earlier run would otherwise
    // block this one.
    unlink(name.CStr());
}

int CreateTempFile(const char* path) {
    // The caller owns the descriptor. O_CLOEXEC keeps it out of programs the process executes, and
    // the umask may narrow the mode further.
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
}

bool IsPlainFileName(const char* name) {
    if (name == nullptr || name[0] == 0 || strcmp(name, ".") == 0) return false;
    // The two dots are searched for anywhere in the name, so a..b is refused as well, while
    // report.txt passes.
    return strchr(name, '/') == nullptr && strchr(name, '\\') == nullptr && strstr(name, "..") == nullptr;
}

namespace {

// A private copy of the table kind of the snapshot's access control, or of
// the published one when the snapshot has none. Caller frees it.
UrlFilterNameTable* CopyTable(ConfigSnapshot* snapshot, NameTableKind kind) {
    // The cast gives null when the snapshot's access control is of another type; the published
    // tables serve then, as they do without a snapshot.
    const AccessControl* access =
        snapshot != nullptr ? dynamic_cast<const AccessControl*>(snapshot->accessControl) : nullptr;
    if (access != nullptr) {
        switch (kind) {
        case NameTableKind::kCategories: return UrlFilterNameTable::Clone(access->categoryNames);
        case NameTableKind::kCountries: return UrlFilterNameTable::Clone(access->countryNames);
        case NameTableKind::kContinents: return UrlFilterNameTable::Clone(access->continentNames);
        }
    }
    switch (kind) {
    case NameTableKind::kCategories: return g_categoryNameTable.CloneCurrent();
    case NameTableKind::kCountries: return g_countryNameTable.CloneCurrent();
    case NameTableKind::kContinents: return g_continentNameTable.CloneCurrent();
    }
    return nullptr;
}

}  // namespace

bool SendNameTable(RemoteManager& session, const char* language, NameTableKind kind,
                   RemoteManager::tResponse& response) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    // Copied while the snapshot is held, so the loop can read the table after the reference is
    // gone.
    UrlFilterNameTable* table = CopyTable(snapshot, kind);
    ConfigSnapshot::ReleaseRef(snapshot);
    CURLfilter::base* filter = GetCurrentUrlFilter();
    CMyStringListT lines;
    char* name = nullptr;
    FString_G line;
    // Starts at 1 to leave out the first entry: a count of 3 sends entries 1 and 2. Without a
    // table the list stays empty and is still sent.
    for (u32 i = 1; table != nullptr && i < table->count; ++i) {
        const char* entry = table->Name(i);
        switch (kind) {
        case NameTableKind::kCategories: filter->GetCategoryText(language, entry, &name); break;
        case NameTableKind::kCountries: filter->GetCountryName(language, entry, &name); break;
        case NameTableKind::kContinents: filter->GetContinentName(language, entry, &name); break;
        }
        // An entry without a name is still listed, with nothing after the blank.
        line.Format("%s %s", entry, name != nullptr ? name : "");
        lines.AddTail(line.CStr());
    }
    // Name and table are freed before sending, so the early return on a failed transfer has
    // nothing left to release.
    FreeHeapString(&name);
    UrlFilterNameTable::Free(table);
    if (!session.SendValues(lines)) return false;
    response.Set(230, "Transfer complete");
    return true;
}
