// What becomes of a spool file after reading, routing and the dialogue:
// deleted, retried later (whole or for some recipients), marked bad, or
// given up with a returned-mail notice to the envelope sender. A mail given
// up without a notice (empty sender, no route for good) is never deleted:
// it goes to the dead-letter folder with an alert.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "config/ConfigSnapshot.h"
#include "core/text/TextMatch.h"
#include "service/alerts/CAlert.h"
#include "service/log/FZvLogD.h"
#include "smtp/postmaster/CPostmasterMail.h"
#include "smtp/relay/CSmtpSenderItem.h"
#include "smtp/relay/SpoolKeep.h"
#include "smtp/spool/MailHeaderBlock.h"
#include "smtp/spool/SpoolFiles.h"
#include "streams/ffile/FFile.h"

namespace {

// SendBounce cuts this text and the next one, or a configured one, at the first line end: the
// first line becomes the subject, the rest opens the body above the recipient list.
constexpr const char kDefaultDeliveryError[] =
    "Returned mail: delivery error\r\nPermanent error forwarding your email to\r\n";
constexpr const char kDefaultRecipientError[] = "Returned mail: invalid recipient\r\nError forwarding your email to\r\n";
constexpr u32 kCopyBlock = 4096;
constexpr u32 kRetryTimesMax = 998;
constexpr u32 kReturnedLinesMax = 50;
constexpr u32 kSubjectMax = 255;

// Falls back to def when there is no snapshot or no smtp/send section. The result may point into
// the snapshot's tree, so a caller must hold its reference until it has finished with the text.
const char* SendText(ConfigSnapshot* snapshot, const char* key, const char* def) {
    const CCfgTree* send = snapshot != nullptr ? snapshot->GetSubTree("smtp/send") : nullptr;
    return send != nullptr ? send->GetString(key, def) : def;
}

// The entry of the comma-separated list at index as minutes; 0 when there
// is none.
u32 RetryMinutes(const char* list, u32 index) {
    char copy[kRetryTimesMax + 1];
    // Only the first 998 characters of the list are read; the copy keeps the later searches inside
    // a terminated buffer.
    const size_t n = strnlen(list, kRetryTimesMax);
    memcpy(copy, list, n);
    copy[n] = '\0';
    const char* p = copy;
    // Each step skips one comma. With "5,15,60", index 1 gives 15 and index 3 runs out of commas
    // and gives 0.
    for (u32 i = 0; i < index; ++i) {
        p = strchr(p, ',');
        if (p == nullptr) return 0;
        ++p;
    }
    while (*p == ' ' || *p == '\t') ++p;
    // An entry that does not start with a digit counts as 0, such as the middle one of "5,,60".
    // ScheduleRetry takes 0 as the end of the retries, so later entries are not reached.
    if (*p < '0' || *p > '9') return 0;
    const unsigned long minutes = strtoul(p, nullptr, 10);
    // Capped at 1048575 minutes, so that a huge number is not cut to an arbitrary small one by the
    // conversion to u32.
    return minutes > 0xFFFFFu ? 0xFFFFFu : static_cast<u32>(minutes);
}

// struct tm counts years from 1900 and months from 0, hence the two corrections; the spool file
// name holds local time.
void ToLocalSystemTime(time_t when, SYSTEMTIME* out) {
    struct tm local = {};
    localtime_r(&when, &local);
    out->wYear = static_cast<u16>(local.tm_year + 1900);
    out->wMonth = static_cast<u16>(local.tm_mon + 1);
    out->wDayOfWeek = static_cast<u16>(local.tm_wday);
    out->wDay = static_cast<u16>(local.tm_mday);
    out->wHour = static_cast<u16>(local.tm_hour);
    out->wMinute = static_cast<u16>(local.tm_min);
    out->wSecond = static_cast<u16>(local.tm_sec);
    out->wMilliseconds = 0;
}

// format must take exactly one string. The separator is written only when result already holds
// something, so callers need not know whether theirs is the first item.
void AppendItem(FString& result, const char* format, const char* value) {
    if (result.Length() != 0) result.AppendCString(", ");
    result.AppendFormat(format, value);
}

bool WriteText(FFile& file, const FString& text) { return file.Write(text.Data(), text.Length()); }

}  // namespace

// Appends the header lines to out and leaves out the recipients and the end marker, so that
// WriteRecipientFile can add its own recipients before closing the header. Returns 0 when the file
// ends before the marker. It overwrites m_line and moves the position of m_file.
int CSmtpSenderItem::CopyHeaderWithoutRecipients(FString& out) {
    if (m_file.Seek(0, 0) != 0) return 0;
    for (;;) {
        const i32 got = m_file.ReadLine(m_line, true, false, kHeaderLineMax + 1);
        if (got == CMyStream::kLineNone) return 0;
        const int key = IndexOfPrefixNoCase(m_line, kHeaderEnd, kHeaderRcptTo, nullptr);
        if (key == 0) return 1;
        if (key == 1) continue;
        out.AppendCString(m_line);
        out.AppendCString("\r\n");
    }
}

// Writes header (without RCPT-TO), the recipients, the end marker and the
// message into a new file of the in/ directory named target; the file is
// deleted again when anything fails.
bool CSmtpSenderItem::WriteRecipientFile(const CMyStringListT& recipients, const SpoolFileName& target) {
    FString_G header;
    if (CopyHeaderWithoutRecipients(header) != 1) return false;
    for (const CMyStringListT::Node* node = recipients.head; node != nullptr; node = node->next)
        header.AppendFormat("%s%s\r\n", kHeaderRcptTo, node->Text());
    header.AppendFormat("%s\r\n", kHeaderEnd);
    FFile file;
    if (CreateSpoolFile(target, &file) != 1) return false;
    // The header pass has moved the position of m_file, so the message is copied from its recorded
    // offset; a seek that lands elsewhere fails the whole file.
    bool ok = WriteText(file, header) && m_file.Seek(static_cast<i64>(m_messageOffset), 0) == m_messageOffset;
    char block[kCopyBlock];
    while (ok) {
        Touch();
        const u32 got = m_file.Read(block, sizeof block);
        if (got == 0) break;
        ok = file.Write(block, got);
    }
    // Close stands first so that it runs after a failed write too, and its own failure counts as a
    // failed file.
    ok = file.Close() && ok;
    if (!ok) file.Delete();
    return ok;
}

// Plans the next attempt from the configured minutes list, indexed by the retries made so far.
// With "10,30", the first failure waits 10 minutes, the second 30, and the third finds no entry
// and returns 1, meaning given up. Null recipients puts back the whole file; otherwise the listed
// recipients get a new file and the current one stays open for the caller to close.
int CSmtpSenderItem::ScheduleRetry(const CMyStringListT* recipients) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    // The list is parsed before the snapshot is released, since its text may belong to the
    // snapshot.
    const u32 minutes = RetryMinutes(SendText(snapshot, "retrytimes", ""), m_name.retries);
    ConfigSnapshot::ReleaseRef(snapshot);
    // This check comes before any change: on 1 the file is still open at m_path and m_name is
    // untouched, which Deliver needs to quote the mail in a notice and then move or delete it.
    if (minutes == 0 || m_name.retries + 1 >= kSpoolRetriesLimit) return 1;

    const time_t now = time(nullptr);
    ToLocalSystemTime(now + static_cast<time_t>(minutes) * 60, &m_name.time);
    ++m_name.retries;
    Touch();
    if (recipients == nullptr) {
        // The file is closed without deleting it, then moved from its old path m_path to the name
        // that carries the new time and retry count.
        CloseSpoolFile(false);
        m_name.SetState("wait");
        MoveSpoolFile(m_path.CStr(), kSpoolToOut, &m_name);
        return 0;
    }
    SpoolFileName fresh;
    fresh.SetNow("msg");
    // The new file is written under a fresh name in in/ and reaches the queue only by the move
    // below, so a half-written file never stands in out/.
    if (!WriteRecipientFile(*recipients, fresh)) return 0;
    FString_G created;
    ConfigSnapshot* current = ConfigSnapshot::AcquireCurrent();
    if (current != nullptr) created.AssignCStr(SnapshotText(current->dirs.spoolIn));
    ConfigSnapshot::ReleaseRef(current);
    fresh.Format(created);
    // The queued name is a copy of m_name and so inherits the due time and the raised retry count;
    // the fresh name served only for writing.
    SpoolFileName later = m_name;
    later.SetState("wait");
    if (MoveSpoolFile(created.CStr(), kSpoolToOut, &later) == 0) unlink(created.CStr());
    return 0;
}

// Sends the returned-mail notice: subject, recipients, error and the first lines of the message.
// Kind 0 takes the delivery text, any other kind the recipient text. Returns 1 only when the
// notice was sent. It must run before the spool file is closed, or the message lines are missing.
int CSmtpSenderItem::SendBounce(int kind, const char* address, const CMyStringListT& recipients, const char* error) {
    CPostmasterMail notice;
    // Without an accepted sender address there is nobody to tell; the 0 makes Deliver keep the
    // mail in the dead-letter folder where it would otherwise delete it.
    if (notice.AddRecipients(address, 1) == 0) return 0;
    const char* text = kind == 0 ? SendText(m_snapshot, "errmsg_deliveryerror", kDefaultDeliveryError)
                                 : SendText(m_snapshot, "errmsg_recipienterror", kDefaultRecipientError);
    char subject[kSubjectMax + 1];
    const size_t subjectLength = strcspn(text, "\r\n");
    const size_t take = subjectLength < kSubjectMax ? subjectLength : kSubjectMax;
    memcpy(subject, text, take);
    subject[take] = '\0';
    if (!notice.Begin(subject, 0, false)) return 0;
    // The body starts after the first LF. A configured text of a single line has none and serves
    // as both subject and body.
    const char* lf = strchr(text, '\n');
    notice.PrintBody("%s\r\n", lf != nullptr ? lf + 1 : text);
    for (const CMyStringListT::Node* node = recipients.head; node != nullptr; node = node->next)
        notice.PrintBody("  %s\r\n", node->Text());
    if (error != nullptr && *error != '\0') notice.PrintBody("\r\nError: %s\r\n", error);
    notice.PrintBody("\r\nMaildata:\r\n");
    // At most 50 lines are quoted, fewer when the file ends or a line holds only a dot. The notice
    // still goes out when the file is closed or the seek fails.
    if (m_fd >= 0 && m_file.Seek(static_cast<i64>(m_messageOffset), 0) == m_messageOffset) {
        for (u32 i = 0; i < kReturnedLinesMax; ++i) {
            const i32 got = m_file.ReadLine(m_line, true, false, kHeaderLineMax + 1);
            if (got == CMyStream::kLineNone || strcmp(m_line, ".") == 0) break;
            notice.PrintBody("  %s\r\n", m_line);
        }
    }
    return notice.Send() ? 1 : 0;
}

// Works in two passes: first every group gets its file in in/, then all are moved to out/ or,
// after a failure, deleted. No copy is queued before the last one is written, so a failed split
// leaves nothing that would be delivered beside the original.
bool CSmtpSenderItem::SplitMail() {
    FString_G inDirectory;
    if (m_snapshot != nullptr) inDirectory.AssignCStr(SnapshotText(m_snapshot->dirs.spoolIn));
    SpoolFileName* names = new (std::nothrow) SpoolFileName[m_groupCount];
    if (names == nullptr) return false;
    u32 written = 0;
    bool ok = true;
    for (; written < m_groupCount && ok; ++written) {
        names[written].SetNow("msg");
        ok = WriteRecipientFile(m_groups[written]->recipients, names[written]);
    }
    // The loop has also counted the failed file, which WriteRecipientFile removed itself. If the
    // second of three groups fails, written goes from 2 to 1 and only the first file is deleted
    // below.
    if (!ok) --written;
    FString_G path;
    for (u32 i = 0; i < written; ++i) {
        path.AssignFString(inDirectory);
        // The path is built while the name still has its "msg" state, as the file is called on
        // disk; SetState changes the name for the move only.
        names[i].Format(path);
        if (!ok) {
            unlink(path.CStr());
            continue;
        }
        names[i].SetState("wait");
        MoveSpoolFile(path.CStr(), kSpoolToOut, &names[i]);
    }
    delete[] names;
    return ok;
}

// A mail given up: deleted after a notice went out, else kept in the
// dead-letter folder with an alert, so nothing disappears unseen.
static void GiveUp(CSmtpSenderItem* item, const char* path, bool noticed, const char* reason) {
    // Any notice must have been sent by now, since it reads from the open file. The flag deletes
    // the file when the sender was told.
    item->CloseSpoolFile(noticed);
    if (noticed) return;
    FString_G kept;
    const bool moved = MoveToSpoolFolder(path, kDeadLetterFolder, &kept);
    CAlert alert("smtpdeadletter");
    alert.Line("SMTP relay gave up a mail without a notice to its sender");
    alert.Line("reason: %s", reason);
    // When the move failed, the alert names the old path, where the mail still lies.
    alert.Line("file: %s", moved ? kept.CStr() : path);
    alert.Send(0);
}

// Call this after ScheduleRetry, which raises the retry count only when it plans a retry. A third
// attempt is thus logged as 3 either way: retries is already 3, or still 2 and gets one added.
void CSmtpSenderItem::LogSystemMailAttempt(const char* reason, bool givenUp) {
    if (!m_systemMail) return;
    // A retry has counted the attempt already.
    const u32 attempt = givenUp ? m_name.retries + 1 : m_name.retries;
    g_zvlogGlobal.Print(LOGT_WARN, "SMTP relay: the service's own mail%s%s (alert, report or notice) failed, attempt %u: %s%s",
                        m_summary[0] != '\0' ? " to " : "", m_summary, attempt, reason != nullptr ? reason : "",
                        givenUp ? " - given up" : " - retrying later");
}

// Runs one spool file from reading to its end. A mail not ready for a single dialogue is finished
// inside the switch; the others are tried at their hosts, and the outcome then selects retry,
// notice, dead letter or deletion. Each branch appends its items to result for the log line.
void CSmtpSenderItem::Deliver(FString& result) {
    const int read = ReadHeaderAndRoute();
    const char* path = m_path.CStr();
    switch (read) {
        case kReadySingle: break;
        // The original can be deleted because its recipients now live in the files queued by the
        // split.
        case kSplitDone:
            CloseSpoolFile(true);
            AppendItem(result, "From=\"%s\"", m_mailFrom.CStr());
            result.AppendFormat(", To=\"%s\"", m_summary);
            AppendItem(result, "Server=\"%s\"", "not-defined");
            AppendItem(result, "%s", "split");
            return;
        // A file with an unreadable header is neither retried nor deleted: it moves to out/ under
        // the state "bad".
        case kBadHeader:
            CloseSpoolFile(false);
            m_name.SetState("bad");
            MoveSpoolFile(path, kSpoolToOut, &m_name);
            AppendItem(result, "Error=\"%s\"", "No or invalid PostVeld-Header found");
            return;
        case kNoRoute:
        case kSplitFailed:
        case kNameServerError: {
            const char* text = read == kNoRoute        ? "No routing-entry found"
                               : read == kSplitFailed ? "Mail-splitting failed - retrying later"
                                                      : "Error connecting nameserver";
            // These failures share the retry list, and when it is used up no notice is tried: the
            // mail goes straight to the dead-letter folder.
            const bool givenUp = ScheduleRetry(nullptr) == 1;
            LogSystemMailAttempt(text, givenUp);
            if (givenUp) GiveUp(this, path, false, text);
            AppendItem(result, "Error=\"%s\"", text);
            return;
        }
        default: {
            // The notice lists the recipients of the last group; without any group there is no
            // notice, and GiveUp keeps the mail.
            const SenderRouteGroup* group = m_groupCount != 0 ? m_groups[m_groupCount - 1] : nullptr;
            const bool noticed =
                group != nullptr && SendBounce(1, m_mailFrom.CStr(), group->recipients,
                                               "No MX-record for domain was found") == 1;
            GiveUp(this, path, noticed, "no mx-record for domain");
            AppendItem(result, "Error=\"%s\"", "no mx-record for domain");
            if (noticed) result.AppendFormat(",action=%s", "errmsg");
            return;
        }
    }

    AppendItem(result, "From=\"%s\"", m_mailFrom.CStr());
    result.AppendFormat(", To=\"%s\"", m_summary);
    const char* server = "not-defined";
    for (u32 i = 0; i < m_hostCount; ++i) {
        ResetAttempt();
        server = m_hosts[i];
        m_outcome = SmtpDialogue(result, server);
        // The next host is tried after a failed connection. After an aborted dialogue that happens
        // only from the third attempt on (retries 2 or more); before that the mail waits for its
        // retry. Any other outcome ends the loop, so m_outcome is that of the last host tried.
        if (m_outcome == kNoConnection || (m_outcome == kAborted && m_name.retries > 1)) continue;
        break;
    }
    AppendItem(result, "Server=\"%s\"", server);

    // A rejection outside 400 to 499, such as 550, is permanent at once. 450 and 451 become
    // permanent from the fourth attempt (retries 3). Other 4xx replies, such as 452, stay
    // temporary until the retry list ends.
    if (m_outcome == kRejected && (m_replyCode < 400 || m_replyCode > 499 ||
                                   ((m_replyCode == 450 || m_replyCode == 451) && m_name.retries > 2)))
        m_outcome = kPermanent;
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    const CCfgTree* send = snapshot != nullptr ? snapshot->GetSubTree("smtp/send") : nullptr;
    // Off without a smtp/send section, on when the section exists but lacks the key. The value is
    // copied out before the snapshot is released.
    const bool report5xx = send != nullptr && send->GetBool("report5XXtosender", true);
    ConfigSnapshot::ReleaseRef(snapshot);

    const char* error = m_error.CStr();
    if (m_outcome == kNoConnection || m_outcome == kRejected || m_outcome == kAborted) {
        AppendItem(result, "Temporary-Error=\"%s\"", error);
        const bool givenUp = ScheduleRetry(nullptr) == 1;
        LogSystemMailAttempt(error, givenUp);
        if (givenUp) {
            // The notice goes first because it quotes the open file, which GiveUp then closes.
            const bool noticed = SendBounce(0, m_mailFrom.CStr(), m_recipients, error) == 1;
            GiveUp(this, path, noticed, error);
            if (noticed) result.AppendFormat(",%s", "errmsg");
            result.AppendFormat(",%s", "drop-mail");
        }
        return;
    }
    if (m_outcome == kPermanent) {
        const bool noticed = SendBounce(0, m_mailFrom.CStr(), m_recipients, error) == 1;
        Touch();
        GiveUp(this, path, noticed, error);
        AppendItem(result, "Permanent-Error=\"%s\"", error);
        if (noticed) result.AppendFormat(",%s", "errmsg");
        return;
    }

    // Delivered, perhaps with some recipients rejected.
    bool keep = false;
    // Only the temporarily refused recipients are planned again. ScheduleRetry copies the message
    // out of the current file, so that file must stay open until the end of this part.
    if (m_temporary.count != 0 && ScheduleRetry(&m_temporary) == 1) {
        const bool noticed = SendBounce(0, m_mailFrom.CStr(), m_temporary, error) == 1;
        // The accepted recipients have the mail; the file is kept only when
        // the given-up ones could not be told.
        keep = !noticed;
        AppendItem(result, "Permanent-Error=\"%s\"", error);
    }
    // The recipients refused for good get a notice of their own with the other text, separate from
    // the one for retries that ran out.
    if (report5xx && m_permanent.count != 0) SendBounce(1, m_mailFrom.CStr(), m_permanent, error);
    if (keep)
        GiveUp(this, path, false, error);
    else
        CloseSpoolFile(true);
    // The recipient list includes the refused ones: of 5 recipients with 1 permanent and 1
    // temporary refusal, 3 are logged as accepted.
    const u32 rejected = static_cast<u32>(m_permanent.count + m_temporary.count);
    if (rejected != 0) {
        if (result.Length() != 0) result.AppendCString(", ");
        result.AppendFormat("Permanently-Rejected=%u,Temporarily-Rejected=%u,Accepted=%u, \"%s\"",
                            static_cast<u32>(m_permanent.count), static_cast<u32>(m_temporary.count),
                            static_cast<u32>(m_recipients.count) - rejected, error);
    } else {
        AppendItem(result, "Accepted, \"%s\"", error);
    }
}
