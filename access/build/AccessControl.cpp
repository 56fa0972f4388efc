/*
 * Builds the access-control part of a configuration snapshot. Constructing the part clones the
 * name tables and loads the default texts; Init then takes a process-wide lock and builds the rule
 * graph twice, first as a trial that is destroyed at once to count lost nodes, then as the graph
 * kept in root. A node registry installed during the build lets a failed build delete what it had
 * created. InitAccessControl runs these steps for a snapshot and appends the failure or warning
 * texts to the load's messages.
 */
#include "access/build/AccessControl.h"

#include <pthread.h>

#include <cstdarg>
#include <cstring>

#include "access/build/AclBuilder.h"
#include "core/winport/FileFind.h"
#include "service/config/FConfigManager.h"
#include "service/log/FZvLogD.h"
#include "streams/config/CCfgTree.h"

namespace FAccessControl {

ParseError::ParseError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    m_text.AppendFormatV(format, args);
    va_end(args);
}

ConstructError::ConstructError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    m_text.AppendFormatV(format, args);
    va_end(args);
}

}  // namespace FAccessControl

using FAccessControl::ACLobject;
using FAccessControl::ParseError;

namespace {

// Builds of graphs run one at a time: configuration reloads, URL-filter
// callbacks and the remote manager may all start one.
pthread_mutex_t g_buildLock = PTHREAD_MUTEX_INITIALIZER;

char g_brandRoot[512] = "conf/messages/";
char g_builtInDir[512] = "image/messages/";

// Log type of the leak report of the first build pass.
constexpr u32 kLeakLogType = 240;

void CopyDir(char* target, const char* dir) {
    const size_t length = strlen(dir);
    // The targets are 512-byte buffers that must also hold an added slash and the terminator, so
    // 510 characters is the longest path accepted. A longer one leaves the previous directory in
    // force.
    if (length + 2 > 512)
        return;
    memcpy(target, dir, length + 1);
    // The paths are later joined by plain appending, so "conf" is stored as "conf/". An empty path
    // stays empty.
    if (length > 0 && dir[length - 1] != '/') {
        target[length] = '/';
        target[length + 1] = '\0';
    }
}

// Releases the lock on each way out of Init, exceptions included.
struct BuildLock {
    BuildLock() { pthread_mutex_lock(&g_buildLock); }
    ~BuildLock() { pthread_mutex_unlock(&g_buildLock); }
};

}  // namespace

void AccessControl::SetMessageDirectories(const char* brandRoot, const char* builtIn) {
    CopyDir(g_brandRoot, brandRoot);
    CopyDir(g_builtInDir, builtIn);
}

AccessControl::AccessControl() {
    if (!m_textSets.Init(1024, 0, ~u64(0), -1))
        throw FX_NoMem();
    categoryNames = g_categoryNameTable.CloneCurrent();
    countryNames = g_countryNameTable.CloneCurrent();
    continentNames = g_continentNameTable.CloneCurrent();
    // The destructor does not run for an object whose constructor throws, so the failure paths
    // here and below call FreeParts themselves.
    if (categoryNames == nullptr || countryNames == nullptr || continentNames == nullptr) {
        FreeParts();
        throw FX_NoMem();
    }
    try {
        defaultTexts = GetTextSet("");
    } catch (ParseError& e) {
        FreeParts();
        // The text is passed through "%s" because it may itself contain percent signs.
        throw FAccessControl::ConstructError("%s", e.GetText());
    } catch (...) {
        FreeParts();
        throw;
    }
}

AccessControl::~AccessControl() { FreeParts(); }

void AccessControl::FreeParts() {
    UrlFilterNameTable::Free(categoryNames);
    UrlFilterNameTable::Free(countryNames);
    UrlFilterNameTable::Free(continentNames);
    delete root;
    root = nullptr;
    // The table stores bare pointers, so the sets are deleted by hand before the entries go.
    // defaultTexts is one of them and needs no delete of its own.
    const u64 buckets = m_textSets.GetBucketCount();
    for (u64 i = 0; i < buckets; ++i)
        for (CMyHashTable::Entry* e = m_textSets.GetBucketHead(i); e != nullptr; e = e->next)
            delete static_cast<ResponseTextSet*>(e->value);
    m_textSets.RemoveAll();
}

const ResponseTextSet* AccessControl::GetTextSet(const char* brand) {
    // Keys carry a "/" in front: the table takes no empty key.
    FString_G key;
    key.Format("/%s", brand);
    if (const CMyHashTable::Entry* e = m_textSets.Find(key.CStr()))
        return static_cast<const ResponseTextSet*>(e->value);
    FString_G dir;
    dir.SetCStr(g_brandRoot);
    if (brand[0] != '\0') {
        // The directory as it is spelt on disk.
        FString_G pattern;
        pattern.Format("%s%s", g_brandRoot, brand);
        WIN32_FIND_DATAA found;
        HANDLE find = FindFirstFileA(pattern.CStr(), &found);
        // If a directory is found as "Blue" for the brand "blue", the default root gives
        // "conf/messages/Blue/". If none is found, the brand is used as given and the loader
        // decides.
        if (find != INVALID_HANDLE_VALUE) {
            dir.AppendCString(found.cFileName);
            FindClose(find);
        } else {
            dir.AppendCString(brand);
        }
        dir.AppendChar('/');
    }
    auto* set = new ResponseTextSet();
    FString_G error;
    if (!set->Load(dir.CStr(), g_builtInDir, error)) {
        delete set;
        throw ParseError("%s", error.CStr());
    }
    // With length 0 the table keeps the pointer itself. From here on the set belongs to the table
    // and lives until FreeParts; until then this function has to delete it on failure.
    if (m_textSets.Set(key.CStr(), set, 0) == nullptr) {
        delete set;
        throw FX_NoMem();
    }
    return set;
}

bool AccessControl::Init(CCfgTree* tree, FString& error, FString* warnings, int* warningCount,
                         bool reportUnknownNames) {
    BuildLock lock;
    CCfgTree* access = tree->GetSubTree("access");
    if (access == nullptr) {
        error.SetCStr("Access-section not found in config-file");
        return false;
    }
    FAccessControl::NodeRegistry registry;
    registry.Install();
    try {
        // First pass: build and destroy at once; what the destruction does
        // not reach is a node the graph lost.
        const i32 before = ACLobject::GetLiveCount();
        {
            // The trial builder gets no place for warnings, so each warning is reported once, by
            // the second pass.
            FAccessControl::AclBuilder builder(*this, access, nullptr, nullptr, false);
            ACLobject* first = builder.BuildNetworkRules();
            delete new FAccessControl::RootObject(first);
        }
        const i32 leftOver = ACLobject::GetLiveCount() - before;
        if (leftOver != 0)
            g_zvlogGlobal.Print(kLeakLogType, "AccessControl::init: %d left-over ACL-objects detected", leftOver);
        // Frees the nodes that the deletion above missed before the second pass creates its own.
        // Text sets loaded by the trial stay in m_textSets and are found again.
        registry.DeleteAll();

        FAccessControl::AclBuilder builder(*this, access, warnings, warningCount, reportUnknownNames);
        ACLobject* first = builder.BuildNetworkRules();
        root = new FAccessControl::RootObject(first);
        // The graph now belongs to root, so the registry must let go of its nodes.
        registry.Forget();
        return true;
    } catch (ParseError& e) {
        error.SetCStr(e.GetText());
    } catch (FX_NoMem&) {
        error.SetCStr("Out of memory");
    }
    // Reached only after a caught exception. root has not been set, so the half-built graph can be
    // deleted through the registry alone.
    registry.DeleteAll();
    return false;
}

int InitAccessControl(ConfigSnapshot* snapshot, FString& messages) {
    delete snapshot->accessControl;
    snapshot->accessControl = nullptr;
    AccessControl* part = nullptr;
    try {
        part = new AccessControl();
    } catch (FAccessControl::ConstructError& e) {
        messages.AppendCString(e.GetText());
        return 0;
    } catch (FX_NoMem&) {
        messages.AppendCString("Out of memory");
        return 0;
    }
    // The snapshot owns the part before Init runs. If Init fails, the part needs no cleanup here
    // and goes with the snapshot.
    snapshot->accessControl = part;
    FString_G error;
    int warningCount = 0;
    FString_G warnings;
    if (!part->Init(snapshot, error, &warnings, &warningCount, FConfigManager::ReportUnknownUrlCategories())) {
        messages.AppendFormat("%s", error.CStr());
        return 0;
    }
    if (!warnings.IsEmpty())
        messages.AppendFormat("%s", warnings.CStr());
    return 1 + warningCount;
}
