#include "smtp/receiver/CSmtpReceiverItem.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "config/ConfigSnapshot.h"
#include "core/sync/CrashGuard.h"
#include "core/sync/FEvent.h"
#include "core/sync/SessionWake.h"
#include "core/text/TextMatch.h"
#include "service/log/FZvLogD.h"
#include "service/log/LogThrottle.h"
#include "service/main/Main.h"
#include "smtp/receiver/MailPath.h"
#include "smtp/receiver/ReceiveSettings.h"
#include "smtp/settings/SmtpSettings.h"

namespace {

constexpr u32 kCommandLineMax = 8191;

enum State { kStart = 0, kGreeted = 2, kReady = 3, kSenderGiven = 5, kRecipientGiven = 6, kRefusedState = 7 };

enum Command { kQuit, kHelp, kHelo, kEhlo, kRset, kMail, kRcpt, kData, kNoop, kExpn, kVrfy, kStartTls };

// Strips blanks and tabs from both ends, drops CR, LF and NUL, writes any
// other control character and every byte above 126 as '_' (the name goes
// into the Received: line, a header that must stay 7-bit text), keeps at
// most 255 characters.
void CopyHeloName(const u8* text, u32 length, char* out) {
    u32 start = 0;
    while (start < length && (text[start] == ' ' || text[start] == '\t')) ++start;
    while (length > start && (text[length - 1] == ' ' || text[length - 1] == '\t')) --length;
    u32 n = 0;
    for (u32 i = start; i < length && n < 255; ++i) {
        const u8 c = text[i];
        if (c == '\r' || c == '\n' || c == '\0') continue;
        out[n++] = c < 32 || c > 126 ? '_' : static_cast<char>(c);
    }
    out[n] = '\0';
}

constexpr char kUnknownParameter[] = "555 5.5.4 MAIL FROM/RCPT TO parameters not recognized or not implemented";

// Where mail to "postmaster" without a domain goes: the gateway's
// administrator ("messenger" "systemadmin") when one is set, else
// postmaster at the gateway's host name.
void PostmasterAddress(ConfigSnapshot* snapshot, const ConfigSnapshot* own, FString& out) {
    const CCfgTree* messenger = snapshot != nullptr ? snapshot->GetSubTree("messenger") : nullptr;
    const char* admin = messenger != nullptr ? messenger->GetString("systemadmin", "") : "";
    if (strchr(admin, '@') != nullptr) {
        out.AssignCStr(admin);
        return;
    }
    char host[256];
    ReceiverHostName(own, host, sizeof host);
    out.AssignCStr("postmaster@");
    out.AppendCString(host);
}

// True for "postmaster" without a domain and for postmaster at the
// gateway's host name or at the domain that name belongs to; the local part
// and the domain in any letter case.
bool IsGatewayPostmaster(const char* address, const ConfigSnapshot* own) {
    const char* at = strchr(address, '@');
    const size_t local = at != nullptr ? static_cast<size_t>(at - address) : strlen(address);
    if (local != 10 || strncasecmp(address, "postmaster", 10) != 0) return false;
    if (at == nullptr) return true;
    char host[256];
    ReceiverHostName(own, host, sizeof host);
    const char* domain = strchr(host, '.');
    return strcasecmp(at + 1, host) == 0 ||
           (domain != nullptr && strchr(domain + 1, '.') != nullptr && strcasecmp(at + 1, domain + 1) == 0);
}

bool HasNul(const FString& line) { return line.Length() != 0 && memchr(line.Data(), 0, line.Length()) != nullptr; }

}  // namespace

CSmtpReceiverItem::CSmtpReceiverItem()
    : CBaseServerItem(nullptr, kReceiver),
      CSslConnection(CMyStream::kWriteBuffer),
      m_snapshot(ConfigSnapshot::AcquireCurrent()),
      m_reader(this) {}

// Deleted only once its thread has ended (the server's reaping).
CSmtpReceiverItem::~CSmtpReceiverItem() {
    EndSession();
    DropGroups();
    if (m_counted != 0) g_main.SessionEnded();
    ConfigSnapshot::ReleaseRef(m_snapshot);
}

void CSmtpReceiverItem::Process() {
    g_main.SessionStarted();
    m_counted = 1;
    // When its place gives way to another client's session, the session is
    // woken wherever it waits (an SPF lookup, its client), not only at its
    // next read of the client.
    SessionWake wake;
    SessionWake::Install(&wake);
    if (m_shares != nullptr) m_shares->SetWake(&m_share, &wake);
    if (EnterCrashGuard() == 0) {
        Dialogue();
        LeaveCrashGuard();
    } else {
        LogPrintf(LOGT_INFO, "EXCEPTION");
    }
    // The client is gone or was answered for the last time: the slot is
    // free before the clean-up, so that it can connect again at once.
    EndSession();
    SessionWake::Install(nullptr);
    if (wake.Asked()) LogGaveWay(wake.GetReason());
    // Files of an unfinished transaction must not stay in in/.
    DeleteGroupFiles();
    Close();
    g_main.SessionEnded();
    m_counted = 0;
}

void CSmtpReceiverItem::LogGaveWay(const char* reason) {
    // Clients pushing each other out end sessions all the time: a line a
    // minute says so.
    static LogThrottle throttle(60);
    u32 unlogged = 0;
    if (!throttle.Pass(static_cast<u32>(time(nullptr)), &unlogged)) return;
    LogPrintf(LOGT_INFO, "Session of %s ended: it gave way to another client's at %s (%u more not logged)",
              GetPeerText(), reason, unlogged);
}

void CSmtpReceiverItem::EndSession() {
    u32* live = __atomic_exchange_n(&m_liveSessions, nullptr, __ATOMIC_SEQ_CST);
    if (live == nullptr) return;
    if (m_shares != nullptr) m_shares->Give(&m_share);
    __atomic_sub_fetch(live, 1, __ATOMIC_SEQ_CST);
    if (m_sessionEnded != nullptr) m_sessionEnded->Set();
}

void CSmtpReceiverItem::Reply(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text - 2, format, args);
    va_end(args);
    if (n < 0) n = 0;
    if (n > static_cast<int>(sizeof text) - 3) n = sizeof text - 3;
    text[n++] = '\r';
    text[n++] = '\n';
    Write(text, static_cast<u32>(n));
    Flush();
}

void CSmtpReceiverItem::DropGroups() {
    while (Group* group = m_groups) {
        m_groups = group->next;
        group->file.Close();
        delete group;
    }
    m_recipientCount = 0;
}

CSmtpReceiverItem::Group* CSmtpReceiverItem::GroupFor(const void* route) {
    Group** link = &m_groups;
    for (; *link != nullptr; link = &(*link)->next)
        if ((*link)->route == route) return *link;
    Group* group = new Group;
    group->route = route;
    group->name.SetNow("msg");
    *link = group;
    return group;
}

void CSmtpReceiverItem::ResetTransactionFlags() {
    m_spf = 1;
    const SmtpSettings* settings = GetSmtpSettings(m_snapshot);
    m_greylist = settings != nullptr && settings->greylist.IgnoresClient(ntohl(GetPeerAddress())) ? 0 : 1;
}

void CSmtpReceiverItem::Dialogue() {
    const i32 bannerDelay = static_cast<i32>(ReceiveSetting(m_snapshot, "banner_delay", 0));
    if (bannerDelay > 0) {
        char byte;
        if (ReadWithTimeout(&byte, 1, static_cast<u32>(bannerDelay) * 1000) != 0) {
            Reply("421 Not ready to talk");
            return;
        }
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = GetPeerAddress();
    if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), sizeof peer, m_clientHost, sizeof m_clientHost, nullptr, 0,
                    NI_NAMEREQD) != 0)
        m_clientHost[0] = '\0';
    for (size_t n = strlen(m_clientHost); n > 1 && (m_clientHost[n - 1] == '\n' || m_clientHost[n - 1] == '\r'); --n) {
        LogPrintf(LOGT_WARN, "client %s(%s) hostname contains linebreak, truncating name", m_clientHost, GetPeerText());
        m_clientHost[n - 1] = '\0';
    }
    // A name is one label sequence: anything else in it is not kept.
    for (char* c = m_clientHost; *c != '\0'; ++c)
        if (static_cast<u8>(*c) < 33 || static_cast<u8>(*c) > 126) *c = '_';
    char host[256];
    ReceiverHostName(m_snapshot, host, sizeof host);
    Reply("220 %s ZORVEK Kestrane SMTP-Server ready", host);
    ResetTransactionFlags();
    if (m_snapshot != nullptr && m_snapshot->certificates != nullptr)
        m_tlsContext = m_snapshot->certificates->Find(nullptr);
    if (m_tlsContext == nullptr) m_startTls = 0;

    FString_G line;
    for (;;) {
        const SmtpLineReader::Result result = m_reader.ReadLine(line, kCommandLineMax);
        if (result == SmtpLineReader::kClosed) return;
        Touch();
        if (result == SmtpLineReader::kBareNewline) {
            Reply("500 5.5.2 Bare CR or LF not allowed; lines end with CR LF");
            continue;
        }
        if (result == SmtpLineReader::kTooLong) {
            Reply("500 5.5.2 Line too long");
            continue;
        }
        const char* text = line.CStr();
        const int command = IndexOfPrefixNoCase(text, "QUIT", "HELP", "HELO", "EHLO", "RSET", "MAIL FROM:", "RCPT TO:",
                                                "DATA", "NOOP", "EXPN", "VRFY", "STARTTLS", nullptr);
        switch (command) {
            case kQuit:
                // Counted out before the reply: a client that connects again
                // as soon as it has read it finds its slot free.
                EndSession();
                Reply("221 closing connection");
                return;
            case kHelp:
                Reply("214-Commands:");
                Reply("214-     HELO     MAIL     RCPT     DATA     RSET");
                Reply("214-     NOOP     QUIT     HELP");
                Reply("214 End of HELP info");
                break;
            case kHelo:
            case kEhlo:
                OnHelo(line, 4, command == kEhlo);
                break;
            case kRset:
                ResetTransactionFlags();
                DropGroups();
                Reply("250 OK - Reset");
                m_state = kReady;
                break;
            case kMail:
                OnMailFrom(line, 10);
                break;
            case kRcpt:
                OnRcptTo(line, 8);
                break;
            case kData: {
                if (m_state != kRecipientGiven) {
                    Reply("503 No originator: need RCPT");
                    break;
                }
                const int rc = ReceiveData();
                if (rc == kAccepted || rc == kFailedKeep)
                    m_state = kReady;
                else if (rc == kRefused)
                    m_state = kRefusedState;
                else
                    return;
                break;
            }
            case kNoop:
                Reply("250 OK");
                break;
            case kVrfy:
                Reply("252 Cannot verify user");
                break;
            case kStartTls:
                // A failed handshake leaves the stream in an unknown state:
                // nothing more is read from it in the clear.
                if (!OnStartTls()) return;
                break;
            default:
                Reply("502 command not implemented");
                break;
        }
    }
}

void CSmtpReceiverItem::OnHelo(const FString& line, u32 keywordLength, bool extended) {
    CopyHeloName(line.Data() + keywordLength, line.Length() - keywordLength, m_helo);
    char host[256];
    ReceiverHostName(m_snapshot, host, sizeof host);
    if (!extended) {
        Reply("250 OK");
        m_state = kGreeted;
        return;
    }
    ConfigSnapshot* current = ConfigSnapshot::AcquireCurrent();
    const u32 maxSize = ReceiveSetting(current, "max_size", kDefaultMaxMessageSize);
    ConfigSnapshot::ReleaseRef(current);
    const bool more = maxSize != 0 || m_startTls != 0;
    Reply("250%c%s", more ? '-' : ' ', host);
    if (maxSize != 0) Reply("250%cSIZE %u", m_startTls != 0 ? '-' : ' ', maxSize);
    if (m_startTls != 0) Reply("250 STARTTLS");
    m_state = kReady;
}

void CSmtpReceiverItem::OnMailFrom(const FString& line, u32 keywordLength) {
    if (m_state != kGreeted && m_state != kReady) {
        Reply("503 Bad sequence of commands");
        return;
    }
    DropGroups();
    MailPath path;
    if (HasNul(line) || !ParseMailPath(line.Data() + keywordLength, line.Length() - keywordLength, true, false, &path)) {
        Reply("501 Syntax Error");
        return;
    }
    if (path.unknownParameter) {
        Reply("%s", kUnknownParameter);
        return;
    }
    ConfigSnapshot* current = ConfigSnapshot::AcquireCurrent();
    const u32 maxSize = ReceiveSetting(current, "max_size", kDefaultMaxMessageSize);
    const SmtpSettings* settings = GetSmtpSettings(current);
    if (maxSize != 0 && path.hasSize && path.size > maxSize) {
        ConfigSnapshot::ReleaseRef(current);
        Reply("552 5.3.4 Message size exceeds fixed maximum message size");
        return;
    }
    if (path.address.Length() != 0 && m_greylist != 0 && settings != nullptr) {
        FString_G address;
        u32 at = 0;
        if (NormalizeMailAddress(path.address.CStr(), address, &at))
            if (settings->greylist.IgnoresAddress(address.CStr(), address.CStr() + at)) m_greylist = 0;
    }
    ConfigSnapshot::ReleaseRef(current);
    m_sender.AssignFString(path.address);
    m_announcedSize = path.size;
    Reply("250 OK - mail from <%s>", m_sender.CStr());
    m_state = kSenderGiven;
}

void CSmtpReceiverItem::OnRcptTo(const FString& line, u32 keywordLength) {
    if (m_state != kSenderGiven && m_state != kRecipientGiven) {
        Reply("503 No originator: need MAIL");
        return;
    }
    MailPath path;
    if (HasNul(line) || !ParseMailPath(line.Data() + keywordLength, line.Length() - keywordLength, false, true, &path)) {
        Reply("501 Syntax Error");
        return;
    }
    if (path.unknownParameter) {
        Reply("%s", kUnknownParameter);
        return;
    }
    ConfigSnapshot* current = ConfigSnapshot::AcquireCurrent();
    const SmtpSettings* settings = GetSmtpSettings(current);
    const u32 maxRecipients = ReceiveSetting(current, "max_rcpts", 100);
    // "postmaster" without a domain must be taken (the grammar allows no
    // other address without one): it is delivered to the gateway's own
    // postmaster address.
    FString_G recipient;
    if (strchr(path.address.CStr(), '@') == nullptr)
        PostmasterAddress(current, m_snapshot, recipient);
    else
        recipient.AssignFString(path.address);
    const SmtpRoute* route = nullptr;
    if (settings != nullptr) route = settings->FindRoute(ntohl(GetPeerAddress()), recipient.CStr(), nullptr, nullptr);
    // The gateway's postmaster is always taken (RFC 5321): without a route of
    // its own it goes where the gateway's own mail goes, its administrator
    // by the messenger's mail server; with neither set it waits in the send
    // queue until one is.
    bool systemMail = false;
    if (route == nullptr && settings != nullptr && IsGatewayPostmaster(path.address.CStr(), m_snapshot)) {
        PostmasterAddress(current, m_snapshot, recipient);
        route = settings->FindRoute(ntohl(GetPeerAddress()), recipient.CStr(), nullptr, nullptr);
        if (route == nullptr) {
            route = &settings->DefaultRoute();
            systemMail = true;
            if (route->kind == SmtpRoute::kNone)
                LogPrintf(LOGT_WARN,
                          "mail to postmaster <%s>: no route is set (a route for it, or messenger smtpserver); "
                          "held in the spool",
                          recipient.CStr());
        }
    }
    if (m_recipientCount >= maxRecipients) {
        Reply("452 Too many recipients");
    } else if (route == nullptr) {
        Reply("550 invalid name (no route)");
    } else {
        if (route->greylist == 0) m_greylist = 0;
        if (route->spf1 == 0) m_spf = 0;
        Group* group = GroupFor(route);
        group->systemMail = systemMail;
        group->recipients.AddTail(recipient.CStr());
        ++m_recipientCount;
        Reply("250 OK - Recipient <%s>", path.address.CStr());
        m_state = kRecipientGiven;
    }
    ConfigSnapshot::ReleaseRef(current);
}

bool CSmtpReceiverItem::OnStartTls() {
    if (m_startTls == 0) {
        Reply("501 Syntax Error");
        return true;
    }
    Reply("220 Ready to start TLS");
    // Commands sent behind STARTTLS before the handshake are not taken.
    m_reader.Discard();
    if (!StartTls(false, m_tlsContext, false)) {
        char error[256];
        ERR_error_string_n(ERR_get_error(), error, sizeof error);
        LogPrintf(LOGT_WARN, "STARTTLS: InitSSl failed: %s", error);
        return false;
    }
    m_startTls = 0;
    ResetTransactionFlags();
    DropGroups();
    m_sender.Empty();
    m_helo[0] = '\0';
    m_state = kStart;
    return true;
}
