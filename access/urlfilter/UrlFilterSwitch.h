#pragma once
// The switch between URL filters and the URL-database reload: the
// configuration manager hands every new configuration to ConfigureUrlFilter,
// which loads the filter library on a thread of its own the first time and
// re-applies the settings later; the service's reload command calls
// ReloadUrlDatabase.

#include "core/sync/FEvent.h"

class CCfgTree;
class FUpstreamProxy;
namespace CURLfilter {
class base;
}

// Called with true when a database reload changed the category table (the
// configuration is then loaded again, so that rule names resolve against
// it), with false when it did not.
typedef void (*UrlFilterReloadDoneFn)(bool changed);

// Stores the callback and switches to (or re-configures) "zorvekudb".
void ConfigureUrlFilter(const CCfgTree* tree, const FUpstreamProxy* proxy, UrlFilterReloadDoneFn onReloaded);

// Makes the named filter ("none" or "zorvekudb") current: the same filter is
// re-configured (changed settings reload its database on a thread); another
// one is built, configured and loaded on a detached thread, which makes it
// current when the load succeeds.
void SwitchUrlFilter(const char* name, const CCfgTree* tree, const FUpstreamProxy* proxy);

// Reloads the database of filter (the current one) on the calling thread,
// raises the update alert "URLFilter-Database" when the description of the
// database changed, and calls the reload-done callback. Reloads are
// serialised. False when filter is null or its reload failed.
bool ReloadUrlDatabase(CURLfilter::base* filter);
// ReloadUrlDatabase of the current filter on a detached thread (the service
// command and the console key: the callback may wait for the main loop).
bool StartUrlDatabaseReload();

// Manual-reset event, set at start: the library load waits for it. The
// scanner sets it when its engine initialisation has run.
FEvent& UrlFilterLoadEvent();
// The configuration manager's "initialize later" request, taken by the next
// ZorvekUDB that the switch builds.
void RequestUrlFilterInitializeLater();

// The name of the filter whose load is in progress, or null.
const char* GetUrlFilterLoadingName();
