// SocketHandler::instance: one service's listening sockets, opened and
// closed as its configuration section says.

#include <stdio.h>
#include <string.h>

#include "config/ConfigSnapshot.h"
#include "core/strings/FString.h"
#include "core/winport/ThreadClock.h"
#include "net/socket/NetEnvironment.h"
#include "service/base/ModuleTimer.h"
#include "service/base/StartFailures.h"
#include "service/listen/ListenAddress.h"
#include "service/listen/SocketHandler.h"
#include "service/log/FZvLogD.h"

namespace {

// Failed ports are retried through the module timer of the main loop.
void RetryOnModuleTimer(Module* module, u32 seconds) { ModuleTimer::Global().ScheduleUpdate(module, seconds); }
SocketHandler::instance::RetryFn g_retry = RetryOnModuleTimer;
u32 DefaultSeconds() { return static_cast<u32>(time32(nullptr)); }
SocketHandler::instance::SecondsFn g_seconds = DefaultSeconds;

// The failure warning of one address and port comes at most once an hour:
// a port held by another program is retried every second and would flood
// the log. Each address has its own hour: a second one that fails is
// logged too.
constexpr u32 kFailureReportSeconds = 3599;
// Endpoints of one service.
constexpr u32 kMaxEndpoints = 256;

#define VX_IPV4_ARGS(a) ((a) >> 24) & 0xFF, ((a) >> 16) & 0xFF, ((a) >> 8) & 0xFF, (a) & 0xFF

}  // namespace

SocketHandler::instance::instance(const char* name, u32 typeBit, const char* prefix, const char* defaultPort,
                                  void (*session)(AcceptedSession*), bool counted, bool tls)
    : Module(name, "sockets"), m_typeBit(typeBit), m_prefix(prefix), m_defaultPort(defaultPort) {
    m_entry.session = session;
    m_entry.counted = counted ? 1 : 0;
    m_entry.tls = tls ? 1 : 0;
    snprintf(m_displayName, sizeof(m_displayName), "%s%s", name, tls ? "-Server" : "");
}

bool SocketHandler::instance::TakeFailureReport(u32 address, u16 port, u32 now) {
    FailureReport* report = m_failureReports;
    while (report != nullptr && (report->address != address || report->port != port)) report = report->next;
    if (report == nullptr) {
        report = new FailureReport;
        report->address = address;
        report->port = port;
        report->next = m_failureReports;
        m_failureReports = report;
    } else if (now - report->seconds <= kFailureReportSeconds) {
        return false;
    }
    report->seconds = now;
    return true;
}

void SocketHandler::instance::ForgetFailureReport(u32 address, u16 port) {
    for (FailureReport** link = &m_failureReports; *link != nullptr; link = &(*link)->next) {
        if ((*link)->address == address && (*link)->port == port) {
            FailureReport* gone = *link;
            *link = gone->next;
            delete gone;
            return;
        }
    }
}

void SocketHandler::instance::ForgetFailureReports(const ListenEndpoint* endpoints, u32 count) {
    for (FailureReport** link = &m_failureReports; *link != nullptr;) {
        bool configured = false;
        for (u32 i = 0; i < count && !configured; ++i)
            configured = endpoints[i].address == (*link)->address && endpoints[i].port == (*link)->port;
        if (configured) {
            link = &(*link)->next;
            continue;
        }
        FailureReport* gone = *link;
        *link = gone->next;
        delete gone;
    }
}

SocketHandler::instance::~instance() {
    while (m_failureReports != nullptr) {
        FailureReport* next = m_failureReports->next;
        delete m_failureReports;
        m_failureReports = next;
    }
    // At process exit the listener thread may still wait on these sockets;
    // they close with the process. Earlier (tests) hand them over.
    while (m_listeners) {
        ListenerSocket* next = m_listeners->next;
        CloseListener(m_listeners);
        m_listeners = next;
    }
}

const char* SocketHandler::instance::GetDisplayName() const { return m_displayName; }

void SocketHandler::instance::SetRetryScheduler(RetryFn retry) { g_retry = retry ? retry : RetryOnModuleTimer; }
void SocketHandler::instance::SetSecondsClock(SecondsFn clock) { g_seconds = clock ? clock : DefaultSeconds; }

void SocketHandler::instance::CloseListener(ListenerSocket* listener) {
    SocketHandler* handler = SocketHandler::Get();
    if (handler) {
        handler->PostRemoveInstanceSocket(listener);
    } else {
        delete listener;
    }
}

void SocketHandler::instance::SectionName(char* out, u32 size) const {
    snprintf(out, size, "%s%s", m_prefix, m_entry.tls ? "_SERVER" : "_PROXY");
}

bool SocketHandler::instance::CheckConfiguredPorts(ConfigSnapshot* snapshot, FString& messages) const {
    if ((snapshot->GetServiceMask() & m_typeBit) == 0) return true;
    char section[64];
    SectionName(section, sizeof(section));
    return CheckListenPorts(snapshot->GetSubTree(section), section, m_prefix, messages);
}

void SocketHandler::instance::ApplyConfiguration() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (!snapshot) return;
    // A service without its session entry (the web API before it exists)
    // has nothing to serve a connection with: it does not listen yet.
    bool enabled = (snapshot->GetServiceMask() & m_typeBit) != 0 && m_entry.session != nullptr;

    ListenEndpoint endpoints[kMaxEndpoints];
    u32 count = 0;
    if (enabled) {
        char section[64];
        SectionName(section, sizeof(section));
        count = ReadListenEndpoints(snapshot->GetSubTree(section), m_prefix, m_defaultPort, endpoints, kMaxEndpoints);
    }
    ConfigSnapshot::ReleaseRef(snapshot);

    // Keep the listeners that are still wanted, in the order configured.
    ListenerSocket* old = m_listeners;
    m_listeners = nullptr;
    ListenerSocket** tail = &m_listeners;
    ListenerSocket* fresh = nullptr;  // to be opened
    ListenerSocket** freshTail = &fresh;
    for (u32 i = 0; i < count; ++i) {
        ListenerSocket** link = &old;
        while (*link && ((*link)->address != endpoints[i].address || (*link)->port != endpoints[i].port)) {
            link = &(*link)->next;
        }
        ListenerSocket* record = *link;
        if (record) {
            *link = record->next;
            record->next = nullptr;
            *tail = record;
            tail = &record->next;
        } else {
            record = new ListenerSocket;
            record->address = endpoints[i].address;
            record->port = endpoints[i].port;
            *freshTail = record;
            freshTail = &record->next;
        }
    }

    ForgetFailureReports(endpoints, count);

    while (old) {
        ListenerSocket* next = old->next;
        g_zvlogGlobal.Print(LOGT_INFO, "Service %s no longer listening on %u.%u.%u.%u:%u", GetName(),
                            VX_IPV4_ARGS(old->address), static_cast<u32>(old->port));
        CloseListener(old);
        old = next;
    }

    // Every port that does not open now is named to whoever changed the
    // configuration, not only once an hour in the log.
    FString_G failures;
    bool failed = false;
    m_failures.Empty();
    while (fresh) {
        ListenerSocket* record = fresh;
        fresh = fresh->next;
        record->next = nullptr;
        try {
            record->socket.Listen(record->address, record->port);
        } catch (const FX_NetworkError& e) {
            FString_G line;
            line.Format("Service %s failed to listen on %u.%u.%u.%u:%u: '%s'", m_displayName,
                        VX_IPV4_ARGS(record->address), static_cast<u32>(record->port), e.GetText() ? e.GetText() : "");
            m_failures.Append(line.Data(), line.Length());
            m_failures.AppendChar('\n');
            if (TakeFailureReport(record->address, record->port, g_seconds()))
                g_zvlogGlobal.Print(LOGT_WARN, "%s", line.CStr());
            failures.AppendFormat("%sService %s failed to listen on %u.%u.%u.%u:%u: %s", failed ? "; " : "",
                                  m_displayName, VX_IPV4_ARGS(record->address), static_cast<u32>(record->port),
                                  e.GetText() ? e.GetText() : "");
            delete record;
            failed = true;
            continue;
        }
        // Listening now: a later failure here is news again.
        ForgetFailureReport(record->address, record->port);
        record->socket.SetListenerEntry(&m_entry);
        g_zvlogGlobal.Print(LOGT_INFO, "Service %s listening on %u.%u.%u.%u:%u", m_displayName,
                            VX_IPV4_ARGS(record->address), static_cast<u32>(record->port));
        // A transparent socket binds any address: one that is not this
        // host's gets only connections redirected to it.
        if (record->address != 0 && (record->address >> 24) != 127 && !IsLocalInterfaceAddress(record->address))
            g_zvlogGlobal.Print(LOGT_WARN,
                                "Service %s: %u.%u.%u.%u is not an address of this host - only connections "
                                "redirected to it arrive",
                                m_displayName, VX_IPV4_ARGS(record->address));
        SocketHandler* handler = SocketHandler::Get();
        if (handler) handler->PostListenSocketAdd(&record->socket);
        *tail = record;
        tail = &record->next;
    }
    StartFailures::Set(this, StartFailures::kListener, failures.CStr());
    if (failed && g_retry) g_retry(this, 1);
}
