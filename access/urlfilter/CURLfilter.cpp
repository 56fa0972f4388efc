/*
 * Holds the filter that classifies nothing and the process-wide pointer to the filter in use. The
 * pointer starts at a static object, so callers have a usable filter before any library is loaded.
 * Readers load it with acquire order and a switch swaps it in one atomic step.
 */
#include "access/urlfilter/CURLfilter.h"

#include "core/containers/HeapCString.h"
#include "core/sync/Interlocked.h"

namespace CURLfilter {

const char kNameNone[] = "none";
const char kNameZorvekUDB[] = "zorvekudb";

void none::Categorize(UrlFilterNameSet& set, const char*) { set.SetNone(); }

void none::GetCategoryText(const char*, const char*, char** out) { AssignCStringCopy(out, nullptr); }

void none::GetCountryName(const char*, const char*, char** out) { AssignCStringCopy(out, nullptr); }

void none::GetContinentName(const char*, const char*, char** out) { AssignCStringCopy(out, nullptr); }

bool none::Geolocate(UrlFilterNameSet& countries, UrlFilterNameSet& continents, u32, u32) {
    countries.SetNone();
    // Only the first word is written; words 1 to 3 stay as the caller had them.
    continents.bits[0] = 1;
    return true;
}

bool none::Configure(const CCfgTree*, const FUpstreamProxy*) { return false; }

bool none::Load() {
    UrlFilterInfoText[0] = '\0';
    return true;
}

}  // namespace CURLfilter

char UrlFilterInfoText[64];

namespace {

CURLfilter::none g_initialFilter;
CURLfilter::base* volatile g_currentUrlFilter = &g_initialFilter;

}  // namespace

CURLfilter::base* GetCurrentUrlFilter() { return __atomic_load_n(&g_currentUrlFilter, __ATOMIC_ACQUIRE); }

// Another thread may still be using the returned filter, having read the pointer earlier.
CURLfilter::base* ExchangeCurrentUrlFilter(CURLfilter::base* filter) {
    return static_cast<CURLfilter::base*>(
        InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_currentUrlFilter), filter));
}
