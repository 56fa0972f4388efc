#pragma once
// CSmtpSenderItem: delivers one spool file of the send queue whose time has
// come. It reads the mail header block, routes every recipient, splits the
// mail when its recipients take different routes, and otherwise talks SMTP
// to the hosts of the route (a static host or the MX hosts of the domain)
// until one answers. The outcome decides what becomes of the file: deleted
// (delivered, given up after a returned-mail notice, split), moved under a
// later name for another attempt, or marked "bad" (unreadable header).
//
// The next hops are peers on the network: their replies are untrusted
// (lines capped by the connection's reply reader). The header block was
// written by the receiver, but its values came from SMTP clients: they are
// copied into bounded fields.

#include <cstdarg>

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "net/dns/CDnsResolver.h"
#include "net/tls/CSslConnection.h"
#include "smtp/server/CBaseServerItem.h"
#include "smtp/spool/SpoolFileName.h"
#include "streams/stream/CMyStreamHandle.h"

class ConfigSnapshot;
class SmtpRoute;

// The recipients of one mail that take the same route (and, for MX routes,
// go to the same domain as written).
struct SenderRouteGroup {
    const SmtpRoute* route = nullptr;  // points into the snapshot's settings
    FString_G domain;                  // MX routes only
    CMyStringListT recipients;         // newest first
};

class CSmtpSenderItem : public CBaseServerItem {
public:
    // Dialogue outcomes.
    static constexpr u32 kDelivered = 0;
    static constexpr u32 kNoConnection = 1;
    static constexpr u32 kRejected = 2;
    static constexpr u32 kAborted = 3;
    static constexpr u32 kPermanent = 5;

    // Results of ReadHeaderAndRoute.
    static constexpr int kReadySingle = 0;
    static constexpr int kSplitDone = 1;
    static constexpr int kBadHeader = 2;
    static constexpr int kNoRoute = 3;
    static constexpr int kSplitFailed = 4;
    static constexpr int kNameServerError = 5;
    static constexpr int kNoMxRecord = 6;

    static constexpr u32 kSummaryMax = 1023;
    static constexpr u32 kFromHostNameMax = 131;
    static constexpr u32 kFromHostIpMax = 15;

    // fd: the open spool file in state "send" (owned from now on); path its
    // full path; name its parsed name.
    CSmtpSenderItem(FEvent* wake, i32 fd, const char* path, const SpoolFileName& name);
    ~CSmtpSenderItem() override;

    void Process() override;
    // Deliver, then the result text to the mail log.
    void DeliverAndLog();
    // Reads, routes, talks to the hosts and decides the file's fate; the
    // result line is appended to result.
    void Deliver(FString& result);
    int ReadHeaderAndRoute();
    // One SMTP client dialogue with host ("name[:port]" or "a.b.c.d[:port]",
    // port 25 by default); remarks on recipients go to result.
    u32 SmtpDialogue(FString& result, const char* host);
    void ResetAttempt();
    void CloseSpoolFile(bool remove);
    void LogPrintf(i32 level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Outcome side (SenderOutcome.cpp).
    // recipients null: the whole mail. 1 when the retries are exhausted, 0
    // when a later attempt was scheduled.
    int ScheduleRetry(const CMyStringListT* recipients);
    // kind 0 delivery error, 1 invalid recipient. 1 when a notice was queued.
    int SendBounce(int kind, const char* address, const CMyStringListT& recipients, const char* error);
    bool SplitMail();
    // The header lines up to the end marker without the RCPT-TO lines, each
    // with CR LF; 1 when the end marker was found.
    int CopyHeaderWithoutRecipients(FString& out);

    // Read-only views for the outcome code and the tests.
    const CMyStringListT& PermanentlyRejected() const { return m_permanent; }
    const CMyStringListT& TemporarilyRejected() const { return m_temporary; }
    u32 Outcome() const { return m_outcome; }
    u32 ReplyCode() const { return m_replyCode; }
    const char* ErrorText() { return m_error.CStr(); }
    const char* Summary() const { return m_summary; }
    const char* FromHostName() const { return m_fromHostName; }
    u32 HostCount() const { return m_hostCount; }
    const char* HostAt(u32 i) const { return m_hosts[i]; }
    u32 GroupCount() const { return m_groupCount; }
    const CMyStringListT& DialogueRecipients() const { return m_recipients; }
    const SpoolFileName& Name() const { return m_name; }

    // Tests point the item at a resolver of their own.
    CDnsResolver& Resolver() { return m_resolver; }

private:
    bool RouteRecipient(const char* recipient, bool systemMail, int* result);
    // The service's own mails (alerts, automatic reports, notices) have no
    // sender to be told: each failed attempt goes to the global log with
    // its reason and whether it is tried again.
    void LogSystemMailAttempt(const char* reason, bool givenUp);
    void AddToSummary(const char* recipient);
    int BuildHostList(SenderRouteGroup* group);
    void AddHost(const char* host, u32 length);
    void FreeHosts();
    void FreeGroups();
    bool ConnectTo(const char* host);
    // STARTTLS has been accepted: the handshake under the route's policy.
    // False with the cause in m_error when the connection cannot go on.
    bool StartRouteTls(const char* host);
    // Takes an idle connection to host from an earlier mail; false when
    // there is none. The RSET that clears the next hop's state of the last
    // mail goes out with the next MAIL FROM (m_resetPending).
    bool ReuseIdleConnection(const char* key);
    // The pool key of host under the route's kind (MX or named by the
    // administrator) and TLS policy.
    void ConnectionKey(const char* host, FString& key) const;
    // One command line into the connection's write buffer (QueueCommand), or
    // written out at once (Command); -1 when the connection fails.
    i32 QueueCommand(const char* format, ...) __attribute__((format(printf, 2, 3)));
    i32 QueueCommandV(const char* format, va_list args);
    i32 Command(const char* format, ...) __attribute__((format(printf, 2, 3)));
    i32 ReadReply(CMyStringListT* keywords);
    // Counts the reply code to the RCPT TO of recipient: accepted, or among
    // the temporary or permanent refusals; other codes go into result.
    void TakeRecipientReply(i32 code, const char* recipient, FString& result, u32* accepted);
    bool SendMessageBody();
    // A new file in in/ named target: the header without its RCPT-TO lines,
    // the given recipients, the end marker and the message (copied in
    // 4096-byte blocks); deleted again when anything fails.
    bool WriteRecipientFile(const CMyStringListT& recipients, const SpoolFileName& target);

    FString_G m_path;
    SpoolFileName m_name;
    i32 m_fd;
    CMyStreamHandle m_file;
    CDnsResolver m_resolver;
    CSslConnection* m_connection;  // owned; handed to the idle pool after a delivery
    ConfigSnapshot* m_snapshot;
    u64 m_messageOffset = 0;
    char m_line[8192];
    FString_G m_mailFrom;
    char m_summary[kSummaryMax + 1] = {};
    bool m_summaryFull = false;
    SenderRouteGroup** m_groups = nullptr;
    u32 m_groupCount = 0;
    u32 m_groupCapacity = 0;
    char** m_hosts = nullptr;
    u32 m_hostCount = 0;
    u32 m_hostCapacity = 0;
    CMyStringListT m_recipients;
    const SmtpRoute* m_route = nullptr;  // the single group's; points into the snapshot
    u32 m_outcome = kNoConnection;
    u32 m_replyCode = 0;
    CMyStringListT m_permanent;
    CMyStringListT m_temporary;
    FString_G m_error;
    FString_G m_messageId;
    u32 m_fromHostIp = 0;
    char m_fromHostIpText[kFromHostIpMax + 1] = {};
    char m_fromHostName[kFromHostNameMax + 1] = {};
    bool m_systemMail = false;
    // The connection's server offered PIPELINING in its EHLO reply.
    bool m_pipelining = false;
    // The connection came from the idle pool: RSET goes before MAIL FROM.
    bool m_resetPending = false;
};

// The CBaseServer item maker of the sender queue.
CBaseServerItem* MakeSenderItem(FEvent* wake, i32 fd, const char* path, const SpoolFileName& name);
