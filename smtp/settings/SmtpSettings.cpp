/*
 * Holds the scan settings and routes of the SMTP configuration and finds the one that applies to a
 * mail. Load reads the scan settings first, because each route looks up its own by name and keeps
 * a bare pointer to it, then the routes, then the greylisting values. FindRoute normalizes the
 * address and returns the first route whose criterion accepts the client or the address.
 * FindSystemMailRoute adds the default route that LoadMessengerRelay fills in. Records and routes
 * belong to this object and are freed in its destructor.
 */
#include "smtp/settings/SmtpSettings.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "core/containers/CMyStringListT.h"
#include "core/errors/FX_Exceptions.h"
#include "core/strings/AsciiCase.h"
#include "smtp/settings/MailboxList.h"
#include "streams/config/CCfgTree.h"

namespace {

// Grows a pointer array by 16 entries when it is full.
template <typename T>
void Reserve(T**& array, u32 count, u32& capacity) {
    // Capacity goes 0, 16, 32 and so on. When realloc fails the old block stays valid and array
    // still points to it, so the owner can free it as usual.
    if (count < capacity) return;
    void* grown = realloc(array, (capacity + 16) * sizeof(T*));
    if (grown == nullptr) throw FX_NoMem();
    array = static_cast<T**>(grown);
    capacity += 16;
}

}  // namespace

// A null section fills the default scan setting with the built-in values, so FindScanSettings has
// something to return before any Load.
SmtpSettings::SmtpSettings() {
    FString_G ignored;
    m_defaultScan.Load(nullptr, ignored);
}

SmtpSettings::~SmtpSettings() {
    for (u32 i = 0; i < m_routeCount; ++i) delete m_routes[i];
    free(m_routes);
    for (u32 i = 0; i < m_scanCount; ++i) {
        // The names come from strdup and the records from new, hence free for one and delete for
        // the other.
        free(m_scanNames[i]);
        delete m_scans[i];
    }
    free(m_scanNames);
    free(m_scans);
}

// Takes ownership of settings. A name already present has its record replaced and the old one
// deleted, so this must not happen once a route points to it; Load adds routes only after its scan
// settings.
void SmtpSettings::AddScanSettings(const char* lowerName, MailScanSettings* settings) {
    for (u32 i = 0; i < m_scanCount; ++i) {
        if (strcmp(m_scanNames[i], lowerName) == 0) {
            delete m_scans[i];
            m_scans[i] = settings;
            return;
        }
    }
    if (m_scanCount == m_scanCapacity) {
        // Names and records grow together.
        u32 namesCapacity = m_scanCapacity;
        // The names grow against a copy of the capacity. If they raised m_scanCapacity itself, the
        // next call would see free room and leave m_scans too small.
        Reserve(m_scanNames, m_scanCount, namesCapacity);
        Reserve(m_scans, m_scanCount, m_scanCapacity);
    }
    char* name = strdup(lowerName);
    if (name == nullptr) throw FX_NoMem();
    m_scanNames[m_scanCount] = name;
    m_scans[m_scanCount] = settings;
    // The count rises only after both slots are filled, so a throw above leaves no half-entered
    // record for the destructor.
    ++m_scanCount;
}

// Takes ownership. The route needs a criterion, because FindRoute dereferences it without a check.
void SmtpSettings::AddRoute(SmtpRoute* route) {
    Reserve(m_routes, m_routeCount, m_routeCapacity);
    m_routes[m_routeCount++] = route;
}

// Stops at the first error and returns false. What was added until then stays in the object, and
// loaded is set only when everything has been read.
bool SmtpSettings::Load(CCfgTree* tree, FString& error) {
    CCfgTree* smtp = tree->GetSubTree("smtp");
    if (smtp == nullptr) {
        error.AssignCStr("SMTP-configuration not found in config-file");
        return false;
    }
    CCfgTree* scanSettings = smtp->GetSubTree("scansettings");
    if (scanSettings == nullptr) {
        error.AssignCStr("SMTP-scan-settings not found in config-file");
        return false;
    }
    CMyStringListT names;
    scanSettings->CollectNames("*", &names, true);
    names.Sort(&CompareNamesNoCase, nullptr);
    for (CMyStringListT::Node* name = names.head; name != nullptr; name = name->next) {
        MailScanSettings* settings = new MailScanSettings;
        FString_G reason;
        if (!settings->Load(scanSettings->GetSubTree(name->Text()), reason)) {
            delete settings;
            error.Format("Error loading scansetting %s: %s", name->Text(), reason.CStr());
            return false;
        }
        FString_G lower;
        lower.AssignCStr(name->Text());
        // Names are stored in lower case because SmtpRoute::Parse lower-cases its token and then
        // compares exactly. "Strict" and "strict" would be one setting, the later one winning.
        lower.MakeLower();
        AddScanSettings(lower.CStr(), settings);
    }

    CCfgTree* routes = smtp->GetSubTree("routes");
    if (routes == nullptr) {
        error.AssignCStr("SMTP-routing-settings not found in config-file");
        return false;
    }
    // Routes apply in the order of their entry names ("000", "001", ...).
    CMyStringListT routeNames;
    routes->CollectNames("*", &routeNames, false);
    routeNames.Sort(&CompareNamesNoCase, nullptr);
    for (CMyStringListT::Node* name = routeNames.head; name != nullptr; name = name->next) {
        const char* text = routes->GetString(name->Text(), "");
        // An entry with an empty value is skipped and is no error.
        if (text[0] == '\0') continue;
        FString_G reason;
        SmtpRoute* route = SmtpRoute::Parse(*this, text, reason);
        // A route that does not load would leave its mail to a later route
        // or to none ("550 no route"): the load fails, and the routes in
        // force stay. The configuration manager names the file and line.
        if (route == nullptr) {
            error.Format("not able to load SMTP route %s: %s (specified via option 'smtp/routes/%s')", name->Text(),
                         reason.CStr(), name->Text());
            return false;
        }
        AddRoute(route);
    }

    greylist.Load(smtp->GetSubTree("receive/greylist"));
    loaded = true;
    return true;
}

bool SmtpSettings::LoadMessengerRelay(CCfgTree* tree) {
    CCfgTree* messenger = tree->GetSubTree("messenger");
    const char* server = messenger != nullptr ? messenger->GetString("smtpserver", "") : "";
    if (server[0] != '\0') {
        // The server text is kept whole as a host, even a dotted address with a port. Without a
        // server the default route is left as it was.
        m_defaultRoute.kind = SmtpRoute::kStaticHost;
        m_defaultRoute.host.AssignCStr(server);
        m_defaultRoute.host.CStr();
    }
    return true;
}

const MailScanSettings* SmtpSettings::FindScanSettingsExact(const char* lowerName) const {
    for (u32 i = 0; i < m_scanCount; ++i)
        if (strcmp(m_scanNames[i], lowerName) == 0) return m_scans[i];
    return nullptr;
}

// Ignores case and never returns null: an unknown name gives the built-in default setting.
const MailScanSettings* SmtpSettings::FindScanSettings(const char* name) const {
    for (u32 i = 0; i < m_scanCount; ++i)
        if (strcasecmp(m_scanNames[i], name) == 0) return m_scans[i];
    return &m_defaultScan;
}

const SmtpRoute* SmtpSettings::FindRoute(u32 client, const char* addressText, FString* address,
                                         FString* domain) const {
    FString_G normalized;
    u32 at = 0;
    const bool hasAt = NormalizeMailAddress(addressText, normalized, &at);
    const char* text = normalized.CStr();
    // Both outputs are filled before any return, so the caller gets the normalized address even
    // when no route is found; without an "@" the domain is empty.
    if (address != nullptr) address->AssignCStr(text);
    if (domain != nullptr) domain->AssignCStr(hasAt ? text + at : "");
    if (!hasAt) return nullptr;
    for (u32 i = 0; i < m_routeCount; ++i) {
        const SmtpRoute* route = m_routes[i];
        const MailboxList* criterion = route->criterion;
        // text + at starts at the "@", the form in which domain criteria are stored.
        const bool taken = criterion->kind == MailboxList::kNetwork ? criterion->ContainsClient(client)
                                                                     : criterion->Matches(text, text + at);
        if (taken) return route;
    }
    return nullptr;
}

const SmtpRoute* SmtpSettings::FindSystemMailRoute(u32 client, const char* addressText) const {
    const SmtpRoute* route = FindRoute(client, addressText, nullptr, nullptr);
    if (route == nullptr) route = &m_defaultRoute;
    // A default route still at kNone means that no relay is configured, and the caller gets null.
    return route->kind != SmtpRoute::kNone ? route : nullptr;
}

bool NormalizeMailAddress(const char* text, FString& out, u32* atPosition) {
    const char* start = text != nullptr ? text : "";
    size_t length = strlen(start);
    if (const char* open = strchr(start, '<')) {
        start = open + 1;
        const char* close = strchr(start, '>');
        length = close != nullptr ? static_cast<size_t>(close - start) : strlen(start);
    }
    out.Assign(start, static_cast<u32>(length));
    out.MakeLower();
    const char* lowered = out.CStr();
    const char* at = strchr(lowered, '@');
    if (at == nullptr) return false;
    if (atPosition != nullptr) *atPosition = static_cast<u32>(at - lowered);
    return true;
}
