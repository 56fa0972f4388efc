/*
 * Takes one spool file through the mail scanner and settles where it goes next. Process runs
 * ScanFile under the crash guard and turns the verdict into a move to the send queue, a rename for
 * a later scan or a place in the scan-error folder; a dropped mail is already deleted by ScanFile
 * itself. The open descriptor serves the scan only, and each route that moves or deletes the file
 * closes it first. The envelope read during the scan is kept in the item, since logging and the
 * sender warning need it afterwards.
 */
#include "smtp/relay/CSmtpScannerItem.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <new>

#include "config/ConfigSnapshot.h"
#include "core/containers/HeapCString.h"
#include "core/sync/CrashGuard.h"
#include "core/text/TextMatch.h"
#include "net/spf/CSpfCheck.h"
#include "smtp/scanner/CSmtpScannerCore.h"
#include "service/alerts/CAlert.h"
#include "service/log/FZvLogD.h"
#include "smtp/postmaster/CPostmasterMail.h"
#include "smtp/relay/SpoolKeep.h"
#include "smtp/settings/MailScanSettings.h"
#include "smtp/spool/MailHeaderBlock.h"
#include "smtp/spool/SmtpQueueServers.h"
#include "smtp/spool/SpoolFiles.h"
#include "smtp/spool/SpoolRewrite.h"
#include "streams/ffile/FFile.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

constexpr u32 kScanRetryMinutes = 1;

// The descriptor number itself is carried in the pointer value: nothing is allocated, and whoever
// owns the descriptor still has to close it.
HANDLE FdHandle(i32 fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

bool DeliverUnscanned() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    const CCfgTree* check = snapshot != nullptr ? snapshot->GetSubTree("smtp/check") : nullptr;
    const bool yes = check != nullptr && check->GetBool("deliverunscanned", false);
    // check comes out of the snapshot, so the answer is copied into yes before the reference is
    // given back.
    ConfigSnapshot::ReleaseRef(snapshot);
    return yes;
}

}  // namespace

CSmtpScannerItem::CSmtpScannerItem(FEvent* wake, i32 fd, const char* path, const SpoolFileName& name)
    : CBaseServerItem(wake, kScanner), m_name(name), m_fd(fd) {
    m_path.AssignCStr(path);
}

CSmtpScannerItem::~CSmtpScannerItem() {
    // The thread has to end first: Process uses m_fd and m_path, which must not be closed or
    // destroyed under it.
    CWorkThread::Stop();
    // A file still held was never worked on: it stays in state "scan",
    // where the start-up recovery finds it.
    CloseFile();
}

CBaseServerItem* MakeScannerItem(FEvent* wake, i32 fd, const char* path, const SpoolFileName& name) {
    // Null when memory is short. The constructor has then not run, so no item has taken over fd.
    return new (std::nothrow) CSmtpScannerItem(wake, fd, path, name);
}

void CSmtpScannerItem::CloseFile() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

CSmtpScannerItem::Verdict CSmtpScannerItem::ScanFile() {
    CMyStreamHandle file(FdHandle(m_fd), CMyStreamHandle::kNotOwned);
    // A changed mail is written beside the spool file and renamed over it
    // once on disk: a kill during the rewrite leaves the mail as it came.
    SpoolRewrite rewrite(m_path.CStr());
    CSmtpScannerCore::Params params;
    // The core fills in m_envelope during the scan; the log line below, WarnSender and
    // SendVirusWarning read it from there.
    params.envelope = &m_envelope;
    params.input = &file;
    params.output = &rewrite;
    Verdict verdict = kFailed;
    char* result = g_SharedEmptyString;
    try {
        CSmtpScannerCore core(params);
        core.readyWaitMs = readyWaitMs;
        const bool forward = core.ApplyFinalAction(&result);
        if (m_envelope.messageId.Length() != 0)
            LogPrintf(-static_cast<i32>(LOGT_INFO), "Scanner [%s]: %s", m_envelope.messageId.CStr(), result);
        else
            LogPrintf(LOGT_INFO, "%s", result);
        // The order of the tests matters: Commit runs only for a mail that is to be forwarded,
        // whose rewrite was begun and whose writing the core did not report as failed. An
        // unchanged mail never starts the rewrite and passes straight on to the next branch.
        if (forward && (core.writeBackFailed || (rewrite.Started() && !rewrite.Commit()))) {
            // The mail as it came must not go out in place of the changed one.
            LogPrintf(LOGT_WARN, "the changed mail could not be written: %s", m_path.CStr());
            verdict = kFailed;
        } else if (forward) {
            const MailScanSettings* settings = core.Settings();
            const u32 removed = core.firstFinding.flags & (kFindingMailDropped | kFindingPartRemoved);
            if (removed != 0 && settings != nullptr && settings->warnSender != 0) WarnSender(settings, core);
            verdict = kForward;
        } else if (core.temporaryFailure) {
            // Tested before the drop, because "not forwarded" alone does not mean "refused":
            // without this branch a mail whose scan could not finish would be unlinked below.
            verdict = kRetry;
        } else {
            verdict = kDropped;
        }
        file.Close();
    } catch (...) {
        LogPrintf(LOGT_WARN, "error scanfile %s", m_path.CStr());
        verdict = kFailed;
    }
    // Reached after an exception as well, so a rewrite that was begun but not committed is given
    // up before the verdict is acted on.
    rewrite.Abandon();
    FreeHeapString(&result);
    if (verdict == kDropped) {
        CloseFile();
        unlink(m_path.CStr());
    }
    return verdict;
}

void CSmtpScannerItem::WarnSender(const MailScanSettings* settings, CSmtpScannerCore& core) {
    // Envelope senders are easily forged: a notice goes only to one whose
    // domain named the sending host as its own (the receiver's SPF check
    // passed), so the relay never mails an uninvolved third party.
    if (m_envelope.spfResult != kSpfPass) {
        LogPrintf(LOGT_INFO, "no warning message to %s: the sender is not verified (SPF result %s, not pass)",
                  m_envelope.mailFrom.CStr(), SpfResultName(m_envelope.spfResult));
        return;
    }
    LogPrintf(LOGT_INFO, "send warning message to %s", m_envelope.mailFrom.CStr());
    const char* subject = SnapshotText(settings->senderWarningText);
    SendVirusWarning(*subject != '\0' ? subject : kDefaultVirusWarning, core);
}

CSmtpScannerItem::Verdict CSmtpScannerItem::GuardedScan() {
    // A fault inside ScanFile brings control back here with a nonzero result. m_fd may then still
    // be open; KeepAsScanError closes it.
    if (EnterCrashGuard() == 0) {
        const Verdict verdict = ScanFile();
        LeaveCrashGuard();
        return verdict;
    }
    LogPrintf(LOGT_INFO, "EXCEPTION");
    return kFailed;
}

void CSmtpScannerItem::Process() {
    const Verdict verdict = GuardedScan();
    Touch();
    switch (verdict) {
        case kDropped: break;
        case kForward: Forward(); break;
        case kRetry:
            // The count travels with the spool file name: a mail with retries 3 is scheduled once
            // more as 4, and one that arrives with 4 goes to the scan-error folder.
            if (m_name.retries < kScanRetriesMax)
                ScheduleScanRetry();
            else
                KeepAsScanError("the scan could not be completed");
            break;
        case kFailed: KeepAsScanError("the scan failed"); break;
    }
}

void CSmtpScannerItem::Forward() {
    CloseFile();
    // A new name instead of m_name, so that the time and retry count of the scan queue are not
    // carried into the send queue.
    SpoolFileName name;
    name.SetNow("wait");
    // A changed mail was flushed by its rewrite, an unchanged one by the
    // receiver's move into the scan queue.
    if (PassSpoolFileOn(m_path.CStr(), kSpoolToOut, &name) != 0) SmtpQueueServers::Instance().SendWork().Set();
}

void CSmtpScannerItem::ScheduleScanRetry() {
    CloseFile();
    // Adding the minute before the conversion leaves the carrying to localtime_r: 23:59:30 on 31
    // December becomes 00:00:30 on 1 January.
    const time_t when = time(nullptr) + kScanRetryMinutes * 60;
    struct tm local = {};
    localtime_r(&when, &local);
    // struct tm counts years from 1900 and months from 0, so 125 and 0 stand for January 2025.
    m_name.time.wYear = static_cast<u16>(local.tm_year + 1900);
    m_name.time.wMonth = static_cast<u16>(local.tm_mon + 1);
    m_name.time.wDay = static_cast<u16>(local.tm_mday);
    m_name.time.wHour = static_cast<u16>(local.tm_hour);
    m_name.time.wMinute = static_cast<u16>(local.tm_min);
    m_name.time.wSecond = static_cast<u16>(local.tm_sec);
    ++m_name.retries;
    m_name.SetState("scan-retry");
    MoveSpoolFile(m_path.CStr(), kSpoolToSameDirectory, &m_name);
}

bool CSmtpScannerItem::QueueUnscannedCopy() {
    CMyStreamHandle in(INVALID_HANDLE_VALUE, 0);
    if (!in.OpenSequentialRead(m_path.CStr())) return false;
    SpoolFileName name;
    // The copy is written in state "msg" and becomes "wait" only with the move into the send
    // queue, after it was closed without error.
    name.SetNow("msg");
    FFile out;
    if (CreateSpoolFile(name, &out) != 1) return false;
    char line[kHeaderLineMax + 1];
    bool ok = true;
    bool ended = false;
    while (ok && !ended) {
        const i32 got = in.ReadLine(line, true, false, sizeof line);
        // The data ended before the header block did, so there is no place for the marker and the
        // copy is given up.
        if (got == CMyStream::kLineNone) {
            ok = false;
            break;
        }
        ended = IndexOfPrefixNoCase(line, kHeaderEnd, nullptr) == 0;
        ok = out.Write(line, static_cast<u32>(strlen(line))) && out.Write("\r\n", 2);
    }
    // Written right after the end line of the spool header, which makes the marker the first
    // header line of the message itself. sizeof - 1 leaves out the terminating NUL.
    if (ok) ok = out.Write(kUnscannedMarker, sizeof kUnscannedMarker - 1) && out.Write("\r\n", 2);
    char block[4096];
    while (ok) {
        const u32 got = in.Read(block, sizeof block);
        if (got == 0) break;
        ok = out.Write(block, got);
    }
    FString_G created;
    created.AssignFString(out.GetName());
    // Close stands before ok so that it also runs after a failed write; a failure to close spoils
    // the copy too.
    ok = out.Close() && ok;
    if (ok) {
        name.SetState("wait");
        ok = MoveSpoolFile(created.CStr(), kSpoolToOut, &name) != 0;
    }
    if (!ok) {
        unlink(created.CStr());
        return false;
    }
    SmtpQueueServers::Instance().SendWork().Set();
    return true;
}

void CSmtpScannerItem::KeepAsScanError(const char* reason) {
    CloseFile();
    const bool unscanned = DeliverUnscanned();
    bool kept = false;
    bool queued = false;
    FString_G target;
    // The order keeps the mail from getting lost: first the copy for the scan-error folder, then
    // the marked one for the send queue, and the original is deleted only when both exist. If
    // either step fails, the original itself is moved below.
    if (unscanned) {
        kept = CopyToSpoolFolder(m_path.CStr(), kScanErrorFolder);
        queued = kept && QueueUnscannedCopy();
        if (queued) unlink(m_path.CStr());
    }
    if (!queued) kept = MoveToSpoolFolder(m_path.CStr(), kScanErrorFolder, &target);
    LogPrintf(LOGT_ALERT, "%s: %s kept in %s%s", reason, m_path.CStr(), kScanErrorFolder,
              queued ? ", delivered unscanned" : "");
    CAlert alert("smtpscanerror");
    alert.Line("SMTP relay: %s", reason);
    // If nothing could be kept, the alert gives the full path, because the file is then still
    // where the scan found it.
    alert.Line("file: %s", kept ? SpoolFileNamePart(m_path.CStr()) : m_path.CStr());
    alert.Line("kept in: %s", kept ? kScanErrorFolder : "scan queue");
    alert.Line("delivered unscanned: %s", queued ? "yes" : "no");
    alert.Send(0);
}

void CSmtpScannerItem::SendVirusWarning(const char* subject, CSmtpScannerCore& core) {
    CPostmasterMail notice;
    notice.AddRecipients(m_envelope.mailFrom.CStr(), 1);
    notice.Begin(subject, 0, false);
    // Finding and mail belong to the core, so the notice has to be built while ScanFile still
    // holds it.
    const MailFinding& finding = core.firstFinding;
    const CMimeMail& mail = core.mail;
    notice.PrintBody("ZORVEK Kestrane found a virus in your mail\r\n\r\n\r\n");
    notice.PrintBody("From          : %s\r\n", mail.GetHeader("From", ""));
    notice.PrintBody("To            : %s\r\n", mail.GetHeader("To", ""));
    notice.PrintBody("Subject       : %s\r\n", mail.GetHeader("Subject", ""));
    notice.PrintBody("Date          : %s\r\n", mail.GetHeader("Date", ""));
    notice.PrintBody("\r\n");
    FString_G item;
    item.AssignFString(finding.itemName);
    notice.PrintBody("File infected : %s\r\n", item.Length() != 0 ? item.CStr() : "(attachment has no name)");
    FString_G virus;
    virus.AssignFString(finding.name);
    notice.PrintBody("Virus name    : %s\r\n", virus.CStr());
    notice.PrintBody("Sig-ID        : %u\r\n", finding.signatureId);
    notice.PrintBody("Actionstatus  : no action\r\n");
    notice.Send();
}
