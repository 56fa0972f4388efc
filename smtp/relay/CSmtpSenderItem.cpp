/*
 * Prepares a spooled mail for sending: reads the envelope header, finds a route for each recipient
 * and turns the route into a list of hosts. ReadHeaderAndRoute drives this, and RouteRecipient
 * collects recipients that can share a delivery into groups. A single group goes on to
 * BuildHostList, while several are handed to SplitMail, so that one item serves one route. The
 * configuration snapshot taken in the constructor is held until the destructor, because groups and
 * m_route point at routes found through it.
 */
#include "smtp/relay/CSmtpSenderItem.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/ConfigSnapshot.h"
#include "core/sync/CrashGuard.h"
#include "core/text/Ipv4Text.h"
#include "core/text/TextMatch.h"
#include "net/dns/DnsAnswer.h"
#include "service/log/FZvLogD.h"
#include "smtp/server/RelayResolver.h"
#include "smtp/settings/SmtpSettings.h"
#include "smtp/spool/MailHeaderBlock.h"
#include "smtp/spool/SpoolHeader.h"

namespace {

constexpr u32 kGrowStep = 16;
// The summary takes recipients while it holds at most this many characters.
constexpr u32 kSummaryOpen = 511;

// The values are the positions of the prefixes in the second IndexOfPrefixNoCase call of
// ReadHeaderAndRoute; both lists must keep the same order.
enum HeaderKey { kKeyMailFrom, kKeyRcptTo, kKeyEnd, kKeySmtpServer, kKeyMessageId };

// Copies at most size - 1 bytes of text into out and terminates it.
void CopyBounded(char* out, u32 size, const char* text) {
    // size must be at least 1, as size - 1 would wrap around at 0.
    const size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

template <typename T>
bool Grow(T*** array, u32 count, u32* capacity) {
    // Room is added 16 pointers at a time: with count and capacity both 16, the array grows to 32.
    // If realloc fails, the old array and its capacity stay valid and the caller loses only the
    // new entry.
    if (count < *capacity) return true;
    T** grown = static_cast<T**>(realloc(*array, sizeof(T*) * (*capacity + kGrowStep)));
    if (grown == nullptr) return false;
    *array = grown;
    *capacity += kGrowStep;
    return true;
}

}  // namespace

CSmtpSenderItem::CSmtpSenderItem(FEvent* wake, i32 fd, const char* path, const SpoolFileName& name)
    : CBaseServerItem(wake, kSender),
      m_name(name),
      m_fd(fd),
      m_file(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), CMyStreamHandle::kNotOwned),
      m_connection(new CSslConnection(CMyStream::kReadBuffer | CMyStream::kWriteBuffer)),
      m_snapshot(ConfigSnapshot::AcquireCurrent()) {
    m_path.AssignCStr(path);
    // Resolver and connection both get the item's stop event, so that a wait for the network can
    // end when the item is stopped.
    InitRelayResolver(&m_resolver, GetStopEvent());
    m_connection->SetStopEvent(GetStopEvent());
}

CSmtpSenderItem::~CSmtpSenderItem() {
    CWorkThread::Stop();
    // The spool file is closed but not deleted: destroying the item says nothing about whether the
    // mail was delivered.
    CloseSpoolFile(false);
    m_connection->Close();
    delete m_connection;
    m_resolver.Close();
    FreeGroups();
    FreeHosts();
    // Released last, after the groups whose route pointers lead into the snapshot's settings.
    ConfigSnapshot::ReleaseRef(m_snapshot);
}

CBaseServerItem* MakeSenderItem(FEvent* wake, i32 fd, const char* path, const SpoolFileName& name) {
    return new (std::nothrow) CSmtpSenderItem(wake, fd, path, name);
}

void CSmtpSenderItem::Process() {
    if (EnterCrashGuard() == 0) {
        DeliverAndLog();
        LeaveCrashGuard();
    } else {
        LogPrintf(LOGT_INFO, "EXCEPTION");
    }
}

void CSmtpSenderItem::DeliverAndLog() {
    FString_G result;
    result.AssignCStr("");
    Deliver(result);
    LogPrintf(LOGT_INFO, "%s", result.CStr());
}

void CSmtpSenderItem::LogPrintf(i32 level, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (m_messageId.Length() != 0)
        CBaseServerItem::LogPrintf(-level, "Sender  [%s]: %s", m_messageId.CStr(), text);
    else
        CBaseServerItem::LogPrintf(level, "%s", text);
}

void CSmtpSenderItem::CloseSpoolFile(bool remove) {
    // Setting m_fd to -1 makes a second call, such as the destructor's, skip the closing; a
    // removal asked for later still works.
    if (m_fd >= 0) {
        m_file.Close();
        close(m_fd);
        m_fd = -1;
    }
    if (remove && m_path.Length() != 0) unlink(m_path.CStr());
}

void CSmtpSenderItem::ResetAttempt() {
    // Clears only what one attempt produced; the route, the host list and m_recipients stay for
    // the next one.
    m_outcome = kNoConnection;
    m_replyCode = 0;
    m_permanent.RemoveAll();
    m_temporary.RemoveAll();
    m_error.AssignCStr("");
}

void CSmtpSenderItem::FreeGroups() {
    // Groups come from new and their array from realloc, hence delete for the one and free for the
    // other. With pointer and counts back at zero, Grow can start afresh.
    for (u32 i = 0; i < m_groupCount; ++i) delete m_groups[i];
    free(m_groups);
    m_groups = nullptr;
    m_groupCount = m_groupCapacity = 0;
}

void CSmtpSenderItem::FreeHosts() {
    for (u32 i = 0; i < m_hostCount; ++i) free(m_hosts[i]);
    free(m_hosts);
    m_hosts = nullptr;
    m_hostCount = m_hostCapacity = 0;
}

void CSmtpSenderItem::AddHost(const char* host, u32 length) {
    // Empty entries are skipped here, so callers may pass the gaps of a separated list. A host
    // that finds no memory is left out.
    if (length == 0 || !Grow(&m_hosts, m_hostCount, &m_hostCapacity)) return;
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) return;
    memcpy(copy, host, length);
    copy[length] = '\0';
    m_hosts[m_hostCount++] = copy;
}

void CSmtpSenderItem::AddToSummary(const char* recipient) {
    if (m_summaryFull) return;
    u32 used = static_cast<u32>(strlen(m_summary));
    if (used > kSummaryOpen) return;
    // Room is kept for ",..." after the last recipient that fits.
    const u32 room = kSummaryMax - 4;
    if (used != 0 && used < room) m_summary[used++] = ',';
    const size_t length = strlen(recipient);
    const u32 take = used < room ? static_cast<u32>(length < room - used ? length : room - used) : 0;
    memcpy(m_summary + used, recipient, take);
    used += take;
    m_summary[used] = '\0';
    // With 505 characters held, a recipient of 20 that fits makes 526 with its comma; that is
    // above 511, so ",..." closes the summary and later recipients are ignored. The 5 bytes copied
    // include the NUL.
    if (used > kSummaryOpen) {
        memcpy(m_summary + used, ",...", 5);
        m_summaryFull = true;
    }
}

bool CSmtpSenderItem::RouteRecipient(const char* recipient, bool systemMail, int* result) {
    const SmtpSettings* settings = GetSmtpSettings(m_snapshot);
    const SmtpRoute* route = settings == nullptr ? nullptr
                             : systemMail       ? settings->FindSystemMailRoute(m_fromHostIp, recipient)
                                                : settings->FindRoute(m_fromHostIp, recipient, nullptr, nullptr);
    if (route == nullptr || route->kind == SmtpRoute::kNone) {
        *result = kNoRoute;
        return false;
    }
    AddToSummary(recipient);
    const char* at = strchr(recipient, '@');
    // Whatever follows the address on the header line, such as a closing bracket, is still part of
    // domain; BuildHostList trims it before the DNS query.
    const char* domain = at != nullptr ? at + 1 : recipient;
    const bool mx = route->kind == SmtpRoute::kMx;
    for (u32 i = 0; i < m_groupCount; ++i) {
        SenderRouteGroup* group = m_groups[i];
        // Recipients at two domains share a group under one static route, but form two under one
        // MX route, since each domain has its own mail hosts.
        if (group->route != route || (mx && strcmp(group->domain.CStr(), domain) != 0)) continue;
        // Later recipients go to the front: a, b, c are held as c, b, a. If the insert fails, the
        // recipient is tried in a group of its own below.
        if (group->recipients.InsertBefore(group->recipients.head, recipient) == nullptr) break;
        return true;
    }
    SenderRouteGroup* group = new (std::nothrow) SenderRouteGroup;
    // The group enters m_groups only once it is complete, so FreeGroups meets no half-built one.
    // Deleting a null group does nothing, which lets one branch serve all three failures.
    if (group == nullptr || !Grow(&m_groups, m_groupCount, &m_groupCapacity) ||
        group->recipients.AddTail(recipient) == nullptr) {
        delete group;
        *result = kSplitFailed;
        return false;
    }
    group->route = route;
    if (mx) group->domain.AssignCStr(domain);
    m_groups[m_groupCount++] = group;
    return true;
}

int CSmtpSenderItem::ReadHeaderAndRoute() {
    Touch();
    if (m_file.Seek(0, 0) != 0) return kBadHeader;
    const u32 lineSize = kHeaderLineMax + 1;
    for (;;) {
        const i32 got = m_file.ReadLine(m_line, true, false, lineSize);
        if (got == CMyStream::kLineNone) return kBadHeader;
        if (IndexOfPrefixNoCase(m_line, kHeaderFromHostName, nullptr) == 0) break;
    }
    CopyBounded(m_fromHostName, sizeof m_fromHostName, m_line + strlen(kHeaderFromHostName));
    // The host address must be on the line directly after the host name; anything else makes the
    // header unusable.
    if (m_file.ReadLine(m_line, true, false, lineSize) < 0 ||
        IndexOfPrefixNoCase(m_line, kHeaderFromHostIp, nullptr) != 0)
        return kBadHeader;
    const char* ipText = m_line + strlen(kHeaderFromHostIp);
    u32 address = 0;
    if (strlen(ipText) > kFromHostIpMax || !ParseIpv4Address(ipText, &address)) return kBadHeader;
    CopyBounded(m_fromHostIpText, sizeof m_fromHostIpText, ipText);
    m_fromHostIp = ntohl(address);

    // A copy kept by an earlier scan is of no further use.
    FString_G orig;
    const char* dot = strrchr(m_path.CStr(), '.');
    if (dot != nullptr) {
        orig.Assign(m_path.CStr(), static_cast<u32>(dot - m_path.CStr()));
        orig.AppendCString(".orig");
        unlink(orig.CStr());
    }

    m_summary[0] = '\0';
    m_summaryFull = false;
    bool ended = false;
    while (!ended) {
        const i32 got = m_file.ReadLine(m_line, true, false, lineSize);
        if (got == CMyStream::kLineNone) return kBadHeader;
        const int key = IndexOfPrefixNoCase(m_line, kHeaderMailFrom, kHeaderRcptTo, kHeaderEnd, kHeaderSmtpServer,
                                            kHeaderMessageId, nullptr);
        switch (key) {
            case kKeyMailFrom: m_mailFrom.AssignCStr(m_line + strlen(kHeaderMailFrom)); break;
            case kKeyRcptTo: {
                int result = kReadySingle;
                // One recipient that cannot be routed ends the reading with its reason, and no
                // host list is built for the others.
                if (!RouteRecipient(m_line + strlen(kHeaderRcptTo), m_systemMail, &result)) return result;
                break;
            }
            case kKeyEnd: ended = true; break;
            // This acts on the recipients that follow: a recipient line read earlier has already
            // been routed as ordinary mail.
            case kKeySmtpServer: m_systemMail = true; break;
            case kKeyMessageId: m_messageId.AssignCStr(m_line + strlen(kHeaderMessageId)); break;
            default: break;
        }
    }
    // Moving by 0 from the current position only asks where the stream stands, which is just
    // behind the end line, where the message starts.
    const u64 offset = m_file.Seek(0, 1);
    if (offset == CMyStream::kSeekFailed) return kBadHeader;
    m_messageOffset = offset;

    // A block without recipients routes nowhere: it cannot be delivered.
    if (m_groupCount == 0) return kBadHeader;
    if (m_groupCount > 1) return SplitMail() ? kSplitDone : kSplitFailed;

    SenderRouteGroup* group = m_groups[0];
    m_route = group->route;
    for (CMyStringListT::Node* node = group->recipients.head; node != nullptr; node = node->next)
        if (m_recipients.AddTail(node->Text()) == nullptr) return kSplitFailed;
    return BuildHostList(group);
}

int CSmtpSenderItem::BuildHostList(SenderRouteGroup* group) {
    const SmtpRoute* route = group->route;
    char text[1024];
    if (route->kind == SmtpRoute::kStaticAddress) {
        const u32 a = route->address;
        const int n = snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
                               route->port != 0 ? route->port : 25u);
        AddHost(text, static_cast<u32>(n));
        return kReadySingle;
    }
    if (route->kind == SmtpRoute::kStaticHost) {
        AddHost(reinterpret_cast<const char*>(route->host.Data()), route->host.Length());
        return kReadySingle;
    }
    // MX: the domain as a name, without what may close the address.
    FString_G domain;
    TrimEnvelopeAddress(group->domain.CStr(), domain);
    DnsQuery* query = nullptr;
    // This value survives when the trimmed domain is empty or the query cannot be started, which
    // is then reported as a name server error.
    i32 code = -1111;
    text[0] = '\0';
    if (domain.Length() != 0 && m_resolver.StartQuery(kDnsTypeMX, domain.CStr(), &query) >= 0)
        code = m_resolver.GetMxHosts(text, sizeof text, query);
    LogPrintf(LOGT_DBG, "dnsmx(%d) %s %s", code, domain.CStr(), text);
    if (code == -1111) return kNameServerError;
    if (code == 0) {
        // No MX record: the domain's own address stands in (implicit MX).
        u32 address = 0;
        query = nullptr;
        if (m_resolver.StartLookupA(domain.CStr(), &query) < 0) return kNameServerError;
        const i32 found = m_resolver.GetAddresses(&address, 1, query);
        if (found == 1) {
            const u32 a = ntohl(address);
            const int n = snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
            AddHost(text, static_cast<u32>(n));
            return kReadySingle;
        }
        // No address found and code -3 count as an answer about the domain; other results are put
        // down to the name server.
        return found == 0 || found == -3 ? kNoMxRecord : kNameServerError;
    }
    if (code == -3) return kNoMxRecord;
    if (code < 0) return kNameServerError;
    const char* p = text;
    while (*p != '\0') {
        // Cuts the list at commas and semicolons, keeping its order: "a,b;c" gives three hosts.
        // The separator is stepped over, but not the final NUL, which ends the loop.
        const size_t length = strcspn(p, ",;");
        AddHost(p, static_cast<u32>(length));
        p += length;
        if (*p != '\0') ++p;
    }
    return m_hostCount != 0 ? kReadySingle : kNoMxRecord;
}
