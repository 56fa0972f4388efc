/*
 * Keeps one URL filter current and moves the slow work, loading a library or reloading a database,
 * onto detached threads. A configuration passes through ConfigureUrlFilter to SwitchUrlFilter,
 * which either updates the current filter and starts a reload when its settings changed, or builds
 * another filter for LoadThread to load and make current. A finished reload or a successful load
 * ends in the reload-done callback. Threads share the callback, the loading name and the
 * initialize-later flag through atomic loads and stores.
 */
#include "access/urlfilter/UrlFilterSwitch.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "access/urlfilter/CURLfilter.h"
#include "access/urlfilter/ZorvekUdbFilter.h"
#include "service/alerts/CAlert.h"
#include "service/log/FZvLogD.h"

namespace {

UrlFilterReloadDoneFn g_onReloaded = nullptr;
const char* g_loadingName = nullptr;
u8 g_initializeLater = 0;
// One database reload at a time: the description before and after must
// belong to the same reload.
pthread_mutex_t g_reloadLock = PTHREAD_MUTEX_INITIALIZER;

void SetLoadingName(const char* name) { __atomic_store_n(&g_loadingName, name, __ATOMIC_RELEASE); }

void CallReloadDone(bool changed) {
    UrlFilterReloadDoneFn callback = __atomic_load_n(&g_onReloaded, __ATOMIC_ACQUIRE);
    if (callback != nullptr)
        callback(changed);
}

// Starts a detached thread with default attributes; false when none could
// be started.
bool StartThread(void* (*start)(void*), void* argument) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, start, argument) != 0)
        return false;
    pthread_detach(thread);
    return true;
}

void* ReloadThread(void* filter) {
    ReloadUrlDatabase(static_cast<CURLfilter::base*>(filter));
    return nullptr;
}

void* ReleaseThread(void* filter) {
    static_cast<CURLfilter::base*>(filter)->Release();
    return nullptr;
}

void* LoadThread(void* argument) {
    auto* filter = static_cast<CURLfilter::base*>(argument);
    if (filter->Load()) {
        g_zvlogGlobal.Print(LOGT_INFO, "URLfilter: Switched to filter '%s'", filter->GetName());
        // The "none" filter it replaces may still be in use by a session:
        // it is kept.
        ExchangeCurrentUrlFilter(filter);
        // Cleared after the exchange, so there is no gap in which the filter is neither loading
        // nor current.
        SetLoadingName(nullptr);
        CallReloadDone(true);
    } else {
        SetLoadingName(nullptr);
        filter->Release();
        delete filter;
    }
    return nullptr;
}

} // namespace

FEvent& UrlFilterLoadEvent() {
    // Never destroyed: detached load threads may wait on it at exit.
    static FEvent* event = [] {
        // The event starts out set: without an initialize-later request, Load passes its wait at
        // once.
        auto* e = new FEvent(1);
        e->Set();
        return e;
    }();
    return *event;
}

void RequestUrlFilterInitializeLater() { __atomic_store_n(&g_initializeLater, 1, __ATOMIC_RELEASE); }

const char* GetUrlFilterLoadingName() { return __atomic_load_n(&g_loadingName, __ATOMIC_ACQUIRE); }

void ConfigureUrlFilter(const CCfgTree* tree, const FUpstreamProxy* proxy, UrlFilterReloadDoneFn onReloaded) {
    __atomic_store_n(&g_onReloaded, onReloaded, __ATOMIC_RELEASE);
    SwitchUrlFilter(CURLfilter::kNameZorvekUDB, tree, proxy);
}

void SwitchUrlFilter(const char* name, const CCfgTree* tree, const FUpstreamProxy* proxy) {
    CURLfilter::base* current = GetCurrentUrlFilter();
    if (std::strcmp(name, current->GetName()) == 0) {
        // Unchanged settings start no reload, so a configuration loaded again in answer to the
        // callback does not set off another round.
        if (current->Configure(tree, proxy) && !StartThread(ReloadThread, current))
            g_zvlogGlobal.Print(LOGT_WARN, "URLfilter: Reloading '%s' failed - no thread", name);
        return;
    }
    const char* loading = GetUrlFilterLoadingName();
    // A filter being loaded is not current yet, so the name test above cannot find it; this one
    // prevents a second load of the same filter.
    if (loading != nullptr && std::strcmp(name, loading) == 0) {
        g_zvlogGlobal.Print(LOGT_INFO, "URLfilter: Loading '%s' already in progress", name);
        return;
    }
    if (std::strcmp(current->GetName(), CURLfilter::kNameNone) != 0) {
        auto* none = new CURLfilter::none();
        UrlFilterInfoText[0] = '\0';
        g_zvlogGlobal.Print(LOGT_INFO, "URLfilter: Switched to filter '%s'", CURLfilter::kNameNone);
        CURLfilter::base* old = ExchangeCurrentUrlFilter(none);
        while (std::strcmp(GetCurrentUrlFilter()->GetName(), CURLfilter::kNameNone) != 0)
            usleep(100000);
        // Sessions read the current filter without a lock and may still be
        // inside the old one: it is retired, never freed.
        old->SetRetired();
        StartThread(ReleaseThread, old);
        current = none;
    }
    CURLfilter::base* filter = nullptr;
    if (std::strcmp(name, CURLfilter::kNameZorvekUDB) == 0)
        filter = new CURLfilter::ZorvekUDB(__atomic_load_n(&g_initializeLater, __ATOMIC_ACQUIRE) != 0);
    // The request serves one pass only and is cleared even when the name built no filter.
    __atomic_store_n(&g_initializeLater, 0, __ATOMIC_RELEASE);
    // Both "none" and an unknown name end here, with a "none" filter current.
    if (filter == nullptr)
        return;
    if (std::strcmp(filter->GetName(), current->GetName()) == 0) {
        delete filter;
        return;
    }
    // The result does not matter here: nothing is loaded yet, and Load applies these settings when
    // it runs Initialize.
    filter->Configure(tree, proxy);
    // Set before the thread starts, because the thread clears it. In the other order a quick load
    // could leave its name behind and block later ones.
    SetLoadingName(filter->GetName());
    if (!StartThread(LoadThread, filter)) {
        g_zvlogGlobal.Print(LOGT_WARN, "URLfilter: Loading '%s' failed - no thread", name);
        SetLoadingName(nullptr);
        delete filter;
    }
}

bool ReloadUrlDatabase(CURLfilter::base* filter) {
    if (filter == nullptr)
        return false;
    pthread_mutex_lock(&g_reloadLock);
    const u32 generation = g_categoryNameTable.GetGeneration();
    char before[sizeof UrlFilterInfoText];
    std::memcpy(before, UrlFilterInfoText, sizeof before);
    const bool reloaded = filter->Reload();
    // The generation stays the same when the new names equal the old ones in count and checksum,
    // so such a reload reports false.
    const bool changed = g_categoryNameTable.GetGeneration() != generation;
    char after[sizeof UrlFilterInfoText];
    std::memcpy(after, UrlFilterInfoText, sizeof after);
    pthread_mutex_unlock(&g_reloadLock);
    before[sizeof before - 1] = '\0';
    after[sizeof after - 1] = '\0';
    if (std::strcmp(before, after) != 0)
        SendUpdateAlert("URLFilter-Database", "udb", before, after, nullptr);
    // Called after a failed reload too, and outside the lock, so a slow callback does not hold up
    // another reload.
    CallReloadDone(changed);
    return reloaded;
}

// With "none" current there is nothing to reload, yet the callback is still called.
bool StartUrlDatabaseReload() { return StartThread(ReloadThread, GetCurrentUrlFilter()); }
