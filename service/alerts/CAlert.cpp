/*
 * Collects the lines of an alert in a stream buffer and sends them as one text. Callers construct
 * a CAlert with its event name, add lines and call Send once, which adds the date, logs a one-line
 * form and passes both forms to DeliverAlert under a held configuration snapshot. A non-zero
 * identifier is first checked against a shared, locked list of recent ones, timed by a clock that
 * can be replaced. The remaining functions raise update alerts and read single alert settings from
 * the current configuration.
 */
#include "service/alerts/CAlert.h"

#include <strings.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/netbase/HostResolve.h"
#include "core/sync/CMyThreadSave.h"
#include "core/text/ControlEscape.h"
#include "core/text/MailDate.h"
#include "core/text/MyPrintf.h"
#include "service/alerts/AlertDestinations.h"
#include "service/log/FZvLogD.h"

namespace {

// Longest alert text read for the one-line form.
constexpr u32 kOneLineMax = 4095;
// Longest line a raiser writes, before escaping.
constexpr u32 kLineMax = 8191;

// The expiry is in the seconds of Now(), and the record still counts in that very second.
struct RecentAlert {
    u32 expiry;
    u32 identifier;
};

// The identifiers sent within the last 120 seconds.
class RecentAlerts : public CMyThreadSave {
public:
    RecentAlerts() : CMyThreadSave(true) {}
    ~RecentAlerts() override { free(m_items); }

    // True when identifier was sent within the suppression time; else it is
    // recorded as sent at now. Expired records are dropped on the way.
    bool SeenRecently(u32 identifier, u32 now) {
        Lock();
        bool seen = false;
        u32 kept = 0;
        for (u32 i = 0; i < m_count; ++i) {
            // Survivors are moved down in the same pass; kept never passes i, so no unread record
            // is overwritten. An identifier sent at 1000 expires at 1120, is still suppressed then
            // and passes again at 1121.
            if (m_items[i].expiry < now) continue;
            // A repeat does not extend the expiry, so an alert raised without pause still gets
            // through once its period is over.
            if (m_items[i].identifier == identifier) seen = true;
            m_items[kept++] = m_items[i];
        }
        m_count = kept;
        // If the list cannot grow, the identifier goes unrecorded and the alert is sent: running
        // out of memory costs suppression, not alerts.
        if (!seen && Grow()) m_items[m_count++] = {now + kAlertSuppressSeconds, identifier};
        Unlock();
        return seen;
    }

    void Clear() {
        Lock();
        // The array and its capacity are kept for the next records.
        m_count = 0;
        Unlock();
    }

private:
    // Called with the lock held. realloc's result goes to a separate pointer first, so on failure
    // the old array is still owned and its records remain valid.
    bool Grow() {
        if (m_count < m_capacity) return true;
        const u32 capacity = m_capacity + 16;
        RecentAlert* items = static_cast<RecentAlert*>(realloc(m_items, capacity * sizeof(RecentAlert)));
        if (items == nullptr) return false;
        m_items = items;
        m_capacity = capacity;
        return true;
    }

    RecentAlert* m_items = nullptr;
    u32 m_count = 0;
    u32 m_capacity = 0;
};

RecentAlerts& Recent() {
    static RecentAlerts recent;
    return recent;
}

u32 SystemClock() { return static_cast<u32>(time(nullptr)); }

AlertClockFn g_clock = nullptr;

u32 Now() {
    // Loaded once, so the pointer tested is also the one called.
    AlertClockFn clock = __atomic_load_n(&g_clock, __ATOMIC_SEQ_CST);
    return clock != nullptr ? clock() : SystemClock();
}

void HostName(ConfigSnapshot* snapshot, char* out, size_t size) {
    const char* name = snapshot != nullptr ? SnapshotText(snapshot->hostName) : "";
    if (name[0] != 0) {
        snprintf(out, size, "%s", name);
    } else {
        GetFullHostName(out, size);
    }
}

} // namespace

CAlert::CAlert(const char* event) : CMyStreamBuf(4096, kUnlimited, 0, 0, 0) {
    // A null event becomes an empty name, and one longer than the field is cut.
    snprintf(m_event, sizeof m_event, "%s", event != nullptr ? event : "");
}

CAlert::~CAlert() = default;

void CAlert::Line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LineV(format, args);
    va_end(args);
}

void CAlert::LineV(const char* format, va_list args) {
    char* raw = static_cast<char*>(malloc(kLineMax + 1));
    // Room for four bytes per input byte, with the spare bytes beyond that for the CR LF.
    char* escaped = static_cast<char*>(malloc(4 * kLineMax + 3));
    if (raw != nullptr && escaped != nullptr) {
        MyVsnprintf(raw, kLineMax + 1, format, args);
        u32 n = EscapeControls(raw, escaped, 4 * kLineMax);
        // Added after escaping, because the line's own end must stay a real CR LF while control
        // bytes within values are escaped.
        escaped[n++] = '\r';
        escaped[n++] = '\n';
        Write(escaped, n);
    }
    free(raw);
    free(escaped);
}

// Meant to be called once per alert, since each call that is not suppressed appends another date
// line to the buffer.
void CAlert::Send(u32 identifier) {
    // The identifier is recorded here, before delivery, so repeats are suppressed even if no
    // destination took the first alert.
    if (identifier != 0 && Recent().SeenRecently(identifier, Now())) {
        g_zvlogGlobal.Print(LOGT_DBG, "ignore last alert id = %u", identifier);
        return;
    }
    char date[64];
    Line("date:    %s", FormatRfc822Date(date, nullptr, TRUE));
    // Written out before the size is taken and the text read back, so that the last lines are
    // included.
    Flush();

    // The whole text, read once; the destinations work on this copy.
    const u64 size = Seek(0, 2);
    Seek(0, 0);
    const u32 length = size > kAlertTextMax ? kAlertTextMax : static_cast<u32>(size);
    char* text = static_cast<char*>(malloc(length + 1));
    if (text == nullptr) return;
    const u32 got = Read(text, length);
    // Terminated at the count actually read, which may be less than the length asked for.
    text[got] = 0;

    char oneLine[kOneLineMax + 1];
    AlertOneLine(text, got, oneLine);
    // Logged before delivery, so the global log has the alert even when there is no configuration
    // or no matching destination.
    g_zvlogGlobal.Print(LOGT_INFO, "Alert: %s, %s", m_event, oneLine);

    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot != nullptr) DeliverAlert(snapshot, m_event, text, got, oneLine);
    ConfigSnapshot::ReleaseRef(snapshot);
    free(text);
}

// The first line becomes the subject of an alert mail. With name "vdb" the versions appear as
// "vdb_old" and "vdb_new"; an unknown old version leaves its line out, while the new one is
// written even if empty.
void SendUpdateAlert(const char* what, const char* name, const char* oldVersion, const char* newVersion,
                     const char* module) {
    char host[256];
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    HostName(snapshot, host, sizeof host);
    // The host name is in the local buffer by now, so the snapshot need not be held while the
    // alert is built and sent.
    ConfigSnapshot::ReleaseRef(snapshot);
    CAlert alert("update");
    alert.Line("%s from ZORVEK Kestrane on %s successfully updated", what, host);
    if (module != nullptr) alert.Line("module:  %s", module);
    if (oldVersion != nullptr && oldVersion[0] != 0) alert.Line("%s_old: %s", name, oldVersion);
    alert.Line("%s_new: %s", name, newVersion != nullptr ? newVersion : "");
    alert.Send(0);
}

// Returns the former clock; passing null goes back to the system clock.
AlertClockFn SetAlertClock(AlertClockFn clock) { return __atomic_exchange_n(&g_clock, clock, __ATOMIC_SEQ_CST); }

void ForgetRecentAlerts() { Recent().Clear(); }

// Picks the logfile destination whose section name sorts first without regard to case, so "alpha"
// wins over "Beta" in whatever order they are stored. Event lists are not looked at. The path
// stays empty when there is none.
void FindAlertLogFile(FString& path) {
    path.Empty();
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    CCfgTree* alerts = snapshot != nullptr ? snapshot->GetSubTree("alerts") : nullptr;
    const char* bestName = nullptr;
    const char* bestPath = nullptr;
    if (alerts != nullptr) {
        CCfgTree::Cursor cursor = alerts->FirstSubTree();
        while (cursor != nullptr) {
            CCfgTree* destination = nullptr;
            const char* name = alerts->NextSubTree(&cursor, &destination);
            const char* type = destination->GetString("type", nullptr);
            const char* args = destination->GetString("args", nullptr);
            if (type == nullptr || args == nullptr || strcasecmp(type, "logfile") != 0) continue;
            if (bestName == nullptr || strcasecmp(name, bestName) < 0) {
                bestName = name;
                bestPath = args;
            }
        }
    }
    if (bestPath != nullptr) path.AssignCStr(bestPath);
    // Released last, because bestPath points into the snapshot until it has been assigned.
    ConfigSnapshot::ReleaseRef(snapshot);
}

void Alerts_GetSystemAdminAddress(FString& address) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    const char* value = nullptr;
    if (snapshot != nullptr) {
        // An existing messenger section decides alone: if it lacks the key, the default address is
        // used and not the top-level setting.
        if (CCfgTree* messenger = snapshot->GetSubTree("messenger"))
            value = messenger->GetString("systemadmin", nullptr);
        else
            value = snapshot->GetString("systemadmin", nullptr);
    }
    address.AssignCStr(value != nullptr ? value : kDefaultSystemAdmin);
    ConfigSnapshot::ReleaseRef(snapshot);
}

void Alerts_GetTmpPath(FString& path) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    // Without a configuration the relative path "tmp/" is returned.
    path.AssignCStr(snapshot != nullptr ? SnapshotText(snapshot->dirs.tmp) : "tmp/");
    ConfigSnapshot::ReleaseRef(snapshot);
}
