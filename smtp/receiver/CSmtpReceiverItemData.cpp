// The DATA phase of CSmtpReceiverItem: admission checks (SPF, greylisting),
// one spool file per route group with its header block and trace lines,
// the message copied into every file, then the move to the scan queue.

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "config/ConfigSnapshot.h"
#include "core/text/TextMatch.h"
#include "core/winport/DirectorySync.h"
#include "net/dns/CDnsResolver.h"
#include "net/spf/CSpfCheck.h"
#include "service/log/FZvLogD.h"
#include "service/reporting/ReportStoreBase.h"
#include "smtp/greylist/Greylisting.h"
#include "smtp/receiver/CSmtpReceiverItem.h"
#include "smtp/receiver/ReceiveSettings.h"
#include "smtp/server/RelayResolver.h"
#include "smtp/spool/MailHeaderBlock.h"
#include "smtp/spool/SmtpQueueServers.h"
#include "smtp/spool/SpoolFiles.h"
#include "streams/store/CInfoStore.h"

namespace {

// FlushGroup writes the whole buffer, so this is a threshold and not a block size: 65,500 pending
// bytes plus a line of 100 go out as one write of 65,600.
constexpr u32 kFileChunk = 65536;
// Error results of the DATA phase (the session ends).
constexpr int kCloseAfterReply = 2;
// The one result for which ReceiveData builds no reply, since there is no peer left to read it.
constexpr int kConnectionLost = 3;
// ReceiveData handles this value just like kCloseAfterReply: the files are deleted and the reply
// is sent.
constexpr int kCloseAfterReply4 = 4;

// Indexed by tm_wday, where 0 is Sunday. Fixed English names keep the trace line independent of
// the process locale, which strftime would follow.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The recipients of all groups, sorted without regard to case, joined by
// ",".
void JoinRecipients(const CMyStringListT* const* lists, u32 count, FString& out) {
    // Counts first and fills afterwards. The array holds pointers into the list nodes, so the
    // lists must stay unchanged until the joined text is built.
    u32 total = 0;
    for (u32 i = 0; i < count; ++i)
        for (const CMyStringListT::Node* n = lists[i]->head; n != nullptr; n = n->next) ++total;
    const char** all = new const char*[total == 0 ? 1 : total];
    u32 k = 0;
    for (u32 i = 0; i < count; ++i)
        for (const CMyStringListT::Node* n = lists[i]->head; n != nullptr; n = n->next) all[k++] = n->Text();
    // Sorting makes the text independent of the order of the RCPT commands and of the grouping by
    // route. ReceiveData feeds it to the greylisting key, so a retry that names the same
    // recipients in another order yields the same key. Addresses that differ only in case keep
    // their list order.
    std::stable_sort(all, all + total, [](const char* a, const char* b) { return strcasecmp(a, b) < 0; });
    for (u32 i = 0; i < total; ++i) {
        if (i != 0) out.AppendChar(',');
        out.AppendCString(all[i]);
    }
    delete[] all;
}

}  // namespace

// The buffer is emptied even when the write fails, so the lost bytes are not tried again. After a
// false result the file has a gap and the message must be given up.
bool CSmtpReceiverItem::FlushGroup(Group* group) {
    if (group->pending.Length() == 0) return true;
    const bool ok = group->file.Write(group->pending.Data(), group->pending.Length());
    group->pending.Empty();
    return ok;
}

// True may mean no more than that the bytes are buffered. A disk error can surface many lines
// later, and the tail of the message reaches the file only through the final FlushGroup in
// ReceiveData.
bool CSmtpReceiverItem::WriteGroup(Group* group, const void* data, u32 length) {
    group->pending.Append(data, length);
    return group->pending.Length() < kFileChunk || FlushGroup(group);
}

// The created flag marks files that still lie under the name they were created with.
// MoveGroupsToScan clears it for each file it moves, so this method leaves those to the take-back
// there.
void CSmtpReceiverItem::DeleteGroupFiles() {
    for (Group* group = m_groups; group != nullptr; group = group->next) {
        if (!group->created) continue;
        group->file.Delete();
        group->created = false;
    }
}

// Every group reaches scan/ or none does: a group moved before a failing
// one is taken back and deleted, so a client that sends the mail again
// after the 421 does not deliver it twice. The files' content is on disk
// (flushed before each file is closed); one flush of each directory that
// took a file puts their new names on disk before the 250 (a reload may
// move the queue between two moves). in/ is not flushed: a name that a
// crash left there as well is removed by the start-up recovery, which
// deletes in/ files, while the scan/ name keeps the mail.
bool CSmtpReceiverItem::MoveGroupsToScan() {
    bool ok = true;
    Group* unmoved = m_groups;  // the groups before it are in scan/
    for (; unmoved != nullptr; unmoved = unmoved->next) {
        unmoved->name.SetState("wait");
        FString_G queued;
        // A zero return leaves unmoved at the failing group. That group and those behind it still
        // have created set, so DeleteGroupFiles removes them, while the loop at the end takes back
        // only the groups before it.
        if (PassSpoolFileOn(unmoved->path.CStr(), kSpoolToScan, &unmoved->name, &queued) == 0) {
            ok = false;
            break;
        }
        // From here on path has to be the new location, because both the directory flush and the
        // take-back work from it.
        unmoved->path.AssignFString(queued);
        unmoved->created = false;
    }
    // Remembers just the last directory flushed. Groups in directories A, A, B cost two flushes
    // and A, B, A three; a repeated flush costs time but changes nothing.
    FString_G flushed;
    for (Group* group = m_groups; ok && group != unmoved; group = group->next) {
        FString_G directory;
        AppendSpoolDirectoryPart(directory, group->path.CStr());
        if (strcmp(directory.CStr(), flushed.CStr()) == 0) continue;
        ok = SyncDirectoryOf(group->path.CStr());
        flushed.AssignFString(directory);
    }
    if (ok) return true;
    // After a failed flush unmoved is null, so this loop covers every group; after a failed move
    // it stops at the group that failed. A file that cannot be removed is only logged and stays in
    // the queue.
    for (Group* group = m_groups; group != unmoved; group = group->next)
        if (unlink(group->path.CStr()) != 0)
            LogPrintf(LOGT_ALERT, "could not take back '%s' (%d)", group->path.CStr(), errno);
    return false;
}

// Builds the text that goes between the header block and the client's own message. The time is
// taken with gmtime_r to match the literal GMT, and %.2u pads it, as in 09:05:07. Results other
// than none and pass add no Received-SPF line.
void CSmtpReceiverItem::FormatReceived(FString& out, const char* id, i32 spfResult) {
    char host[256];
    ReceiverHostName(m_snapshot, host, sizeof host);
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    out.AppendFormat("Received: from %s (%s[%s])\r\n\tby %s (Kestrane) with SMTP id %s; %s, %u %s %u %.2u:%.2u:%.2u GMT\r\n",
                     m_helo, m_clientHost, GetPeerText(), host, id, kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (spfResult == kSpfNoSpf) {
        out.AppendFormat("Received-SPF: none (%s: domain of %s does\r\n\tnot designate permitted sender hosts)\r\n", host,
                         m_sender.CStr());
    } else if (spfResult == kSpfPass) {
        // The address is in network byte order, so its bytes in memory already stand in dotted
        // order and need no swap on any host.
        const u32 client = GetPeerAddress();
        const u8* b = reinterpret_cast<const u8*>(&client);
        const char* at = strchr(m_sender.CStr(), '@');
        out.AppendFormat("Received-SPF: pass (%d.%d.%d.%d is a permitted sender for %s)\r\n", b[0], b[1], b[2], b[3],
                         at != nullptr ? at + 1 : m_sender.CStr());
    }
}

// Each check or step that fails sets outcome for the log, reply for the client and result for the
// caller, then breaks out of the do block. The tail after it cleans up, logs, replies and drops
// the groups for every result, so a new failure case should break and not return.
int CSmtpReceiverItem::ReceiveData() {
    char host[256];
    ReceiverHostName(m_snapshot, host, sizeof host);
    const u32 clientHostOrder = ntohl(GetPeerAddress());

    u32 groupCount = 0;
    for (Group* g = m_groups; g != nullptr; g = g->next) ++groupCount;
    const CMyStringListT** lists = new const CMyStringListT*[groupCount == 0 ? 1 : groupCount];
    groupCount = 0;
    for (Group* g = m_groups; g != nullptr; g = g->next) lists[groupCount++] = &g->recipients;
    FString_G recipients;
    JoinRecipients(lists, groupCount, recipients);
    delete[] lists;
    FString_G summary;
    summary.Format("Client=%s, HELO=\"%s\", From=\"%s\", To=\"%s\"", GetPeerText(), m_helo, m_sender.CStr(),
                   recipients.CStr());
    char id[16];
    // The same id appears in the trace line, the header block, the log and the 250 reply, which
    // lets one message be followed through all of them. Eight hex digits and the terminator fit
    // the buffer.
    snprintf(id, sizeof id, "%08x", g_infoStore.MessageIds().Next());

    FString_G prefix;
    FString_G outcome;
    FString_G reply;
    int result = kAccepted;
    i32 spfResult = kSpfNoSpf;

    // Reads the limits from the current snapshot and not from m_snapshot, so a session that
    // outlives a reload uses the new values for its next message. The reference can go at once
    // because only integers are kept.
    ConfigSnapshot* current = ConfigSnapshot::AcquireCurrent();
    const u32 maxHops = ReceiveSetting(current, "max_hops", 25);
    const u32 maxSize = ReceiveSetting(current, "max_size", kDefaultMaxMessageSize);
    ConfigSnapshot::ReleaseRef(current);

    do {
        if (m_spf != 0) {
            CDnsResolver resolver;
            InitRelayResolver(&resolver, GetStopEvent());
            char ptrName[256] = "unknown";
            DnsQuery* query = nullptr;
            // Without a usable PTR name the check still runs, with "unknown" as the name. The
            // buffer is set again here because the failed lookup may have written to it.
            if (resolver.StartReverseQuery(GetPeerAddress(), &query) >= 0 &&
                resolver.GetPtrName(ptrName, sizeof ptrName, query) < 1)
                snprintf(ptrName, sizeof ptrName, "unknown");
            CSpfCheck check;
            check.Init(&resolver, GetPeerAddress(), m_sender.CStr(), ptrName, false, false);
            spfResult = check.Evaluate(GetStopEvent(), nullptr);
            resolver.Close();
            // A soft fail and a pass-all result refuse the mail just as a hard fail does. Each
            // recipient gets its own report entry.
            if (spfResult == kSpfSoftFail || spfResult == kSpfFail || spfResult == kSpfPassAll) {
                if (ReportStoreBase* store = ReportStoreBase::Instance()) {
                    for (Group* g = m_groups; g != nullptr; g = g->next)
                        for (const CMyStringListT::Node* n = g->recipients.head; n != nullptr; n = n->next)
                            store->PostSmtp(time(nullptr), 0, false, false, true, n->Text(), "SPF1", "INBOUND", true);
                }
                FString_G sender;
                for (const char* c = m_sender.CStr(); *c != '\0'; ++c)
                    if (*c == '@')
                        sender.AppendCString("%40");
                    else
                        sender.AppendChar(static_cast<u8>(*c));
                outcome.AssignCStr("Rejected through SPF");
                reply.Format("550 Please see http://www.open-spf.org/Why?id=%s&ip=%s&receiver=%s", sender.CStr(),
                             GetPeerText(), host);
                result = kRefused;
                break;
            }
        }
        // Runs after SPF, so mail refused there never reaches the greylisting check. The 451 is a
        // temporary refusal, which tells the client to try again later.
        if (m_greylist != 0 && g_activeGreylisting != nullptr) {
            const u64 key = Greylisting::Key(clientHostOrder, m_sender.CStr(), recipients.CStr());
            if (g_activeGreylisting->Check(clientHostOrder, key) == 0) {
                outcome.Format("Greylisted [GrID=%016llX]: ", static_cast<unsigned long long>(key));
                reply.AssignCStr("451 Greylisting active");
                result = kRefused;
                break;
            }
            prefix.Format("Receiver[%s] [GrID=%016llX]: ", id, static_cast<unsigned long long>(key));
        } else {
            prefix.Format("Receiver[%s]: ", id);
        }

        FString_G trace;
        FormatReceived(trace, id, spfResult);
        for (Group* g = m_groups; g != nullptr && result == kAccepted; g = g->next) {
            if (CreateSpoolFile(g->name, &g->file) == 0) {
                outcome.Format("error: \"%s\"", "IO-Error creating Inbox-file");
                reply.AssignCStr("421 Service not available");
                result = kCloseAfterReply4;
                break;
            }
            // Set before anything is written, so that a failure in the header block or a later
            // step still gets the file deleted.
            g->created = true;
            g->path.AssignFString(g->file.GetName());
            MailHeaderBlock block;
            // The chain stops at the first entry that cannot be added, and ok then carries the
            // failure past the recipient loop to the common error branch below.
            bool ok = block.Add(kHeaderFromHostName, m_clientHost) && block.Add(kHeaderFromHostIp, GetPeerText()) &&
                      (!g->systemMail || block.Add(kHeaderSmtpServer, "")) && block.Add(kHeaderMailFrom, m_sender.CStr());
            for (const CMyStringListT::Node* n = g->recipients.head; ok && n != nullptr; n = n->next)
                ok = block.Add(kHeaderRcptTo, n->Text());
            if (ok && spfResult != kSpfNoSpf) {
                char value[16];
                snprintf(value, sizeof value, "%ld", static_cast<long>(spfResult));
                ok = block.Add(kHeaderSpfQuery, value);
            }
            ok = ok && block.Add(kHeaderMessageId, id);
            block.End();
            if (!ok || !WriteGroup(g, block.Text().Data(), block.Text().Length()) ||
                !WriteGroup(g, trace.Data(), trace.Length())) {
                outcome.Format("error: \"%s\"", "IO-Error writing Inbox-file");
                reply.AssignCStr("421 Service not available");
                result = kCloseAfterReply;
            }
        }
        if (result != kAccepted) break;

        // Sent only once every group has its file and header text. Earlier failures answer DATA
        // directly, and the client then sends no message.
        Reply("354 Send data.  End with CRLF.CRLF");
        FString_G line;
        u32 hops = 0;
        bool countingHops = true;
        u64 size = 0;
        // These three flags do not end the loop. The client is already sending, so the rest is
        // read and thrown away up to the final dot; otherwise message lines would be taken for
        // commands.
        bool tooBig = false;
        bool tooLong = false;
        bool writeFailed = false;
        for (;;) {
            // The limit counts the line as stored: a stuffing dot comes on top.
            const SmtpLineReader::Result r = m_reader.ReadLine(line, kMessageLineMax + 1);
            if (r == SmtpLineReader::kClosed) {
                outcome.Format("error: \"%s\"", GetLastError() == ETIMEDOUT ? "Connection timed out"
                                                                            : "Connection closed unexpectedly");
                result = kConnectionLost;
                break;
            }
            Touch();
            if (r == SmtpLineReader::kBareNewline) {
                // The end of this message could be read differently by the
                // next mail system: neither the message nor the rest of the
                // connection is taken.
                outcome.Format("error: \"%s\"", "bare CR or LF in data");
                reply.AssignCStr("554 5.6.11 Bare CR or LF in message data not allowed");
                result = kCloseAfterReply;
                break;
            }
            // A sender doubles a leading dot, so a first dot is either the end mark or stuffing to
            // be removed.
            const bool dotted = line.Length() > 0 && line.Data()[0] == '.';
            // The reader lets one extra byte through for the stuffing dot. A line of
            // kMessageLineMax + 1 bytes without that dot passes the reader and is caught here.
            if (r == SmtpLineReader::kTooLong || line.Length() > kMessageLineMax + (dotted ? 1 : 0)) {
                tooLong = true;
                continue;
            }
            // Must stay ahead of the skip below, or a message that has already failed would never
            // reach its end.
            if (line.Length() == 1 && dotted) break;
            if (tooBig || tooLong || writeFailed) continue;
            // Counts Received: lines only up to the first From: line, so such lines quoted in the
            // body below it add no hops.
            if (countingHops) {
                const int keyword = IndexOfPrefixNoCase(line.CStr(), "Received:", "From:", nullptr);
                if (keyword == 0) ++hops;
                if (keyword == 1) countingHops = false;
            }
            const u32 skip = dotted ? 1 : 0;
            // Counts what is stored, with CR LF and without the stuffing dot: "..abc" adds 4 + 2 =
            // 6. The relay's own header block and trace lines are left out.
            size += line.Length() - skip + 2;
            // A max_size of 0 means no limit, and a message of exactly max_size bytes is still
            // taken.
            if (maxSize != 0 && size > maxSize) {
                tooBig = true;
                continue;
            }
            for (Group* g = m_groups; g != nullptr; g = g->next)
                if (!WriteGroup(g, line.Data() + skip, line.Length() - skip) || !WriteGroup(g, "\r\n", 2))
                    writeFailed = true;
        }
        if (result != kAccepted) break;
        if (writeFailed) {
            outcome.Format("error: \"%s\"", "IO-Error writing Inbox-file");
            reply.AssignCStr("421 Service not available");
            result = kCloseAfterReply4;
            break;
        }
        // The whole message has been read by now, so the session can go on with the next command.
        // A message that is both too long in a line and too big gets the 452.
        if (tooLong) {
            outcome.Format("error: \"%s\"", "line too long");
            reply.AssignCStr("452 Requested action not taken: line too long");
            result = kFailedKeep;
            break;
        }
        if (tooBig) {
            outcome.Format("error: \"%s\"", "message too big");
            reply.AssignCStr("552 5.3.4 Message size exceeds fixed maximum message size");
            result = kFailedKeep;
            break;
        }
        for (Group* g = m_groups; g != nullptr; g = g->next) {
            // The content reaches the disk before the name that queues it.
            if (!FlushGroup(g) || fdatasync(g->file.GetDescriptor()) != 0 || !g->file.Close()) {
                outcome.Format("error: \"%s\"", "IO-Error writing Inbox-file");
                reply.AssignCStr("421 Service not available");
                result = kCloseAfterReply;
                break;
            }
        }
        if (result != kAccepted) break;
        // With max_hops at 25, 24 counted lines pass and 25 are refused; 0 turns the check off.
        if (maxHops != 0 && hops >= maxHops) {
            outcome.Format("error: \"%s\"", "too many Hops");
            reply.AssignCStr("554 5.4.6 Too many hops");
            result = kCloseAfterReply4;
            break;
        }
        if (!MoveGroupsToScan()) {
            outcome.Format("error: \"%s\"", "IO-Error moving to scan");
            reply.AssignCStr("421 Service not available");
            result = kCloseAfterReply4;
            break;
        }
        // Signalled after all groups have moved, so a message that is taken back does not trigger
        // it.
        SmtpQueueServers::Instance().ScanWork().Set();
        outcome.AssignCStr("Accepted");
        reply.Format("250 OK %s@%s", id, host);
    } while (false);

    if (result != kAccepted) DeleteGroupFiles();
    FString_G logLine;
    if (result != kRefused) logLine.AssignFString(prefix);
    logLine.AppendFormat("%s, ", outcome.CStr());
    if (reply.Length() != 0 && result != kConnectionLost) logLine.AppendFormat("\"%s\", ", reply.CStr());
    logLine.AppendFormat("%s", summary.CStr());
    LogPrintf(-static_cast<i32>(LOGT_INFO), "%s", logLine.CStr());
    // The text goes through "%s" because an SPF reply can contain "%40", which would otherwise be
    // read as a format directive. For a 250 this point is reached only after the move to scan/
    // succeeded.
    if (reply.Length() != 0 && result != kConnectionLost) Reply("%s", reply.CStr());
    DropGroups();
    return result;
}
