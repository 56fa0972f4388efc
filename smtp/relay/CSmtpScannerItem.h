#pragma once
// CSmtpScannerItem: scans one spool file of the scan queue with the mail
// scanning core and passes it on: a forwarded mail goes to the send queue
// under a fresh name, a dropped one is deleted. A scan that cannot run to
// its end (the engine not ready) is tried again later; one that keeps
// failing, that faults, or whose changed mail cannot be written keeps the
// mail in the scan-error folder with an alert, and only when "smtp/check"
// "deliverunscanned" says so is a marked copy delivered unscanned. A
// changed mail replaces the spool file only once it is on disk whole.
// Virus warnings go only to senders the receiver verified (SPF pass).

#include "core/strings/FString.h"
#include "smtp/server/CBaseServerItem.h"
#include "smtp/spool/SpoolFileName.h"
#include "smtp/spool/SpoolHeader.h"

class CSmtpScannerCore;
class MailScanSettings;

// Header line that marks a mail delivered without a complete scan.
constexpr const char kUnscannedMarker[] = "X-Vigilox-Scan: failed, delivered unscanned";
// Scan attempts of a mail whose scan could not run to its end before it
// counts as a scan error.
constexpr u32 kScanRetriesMax = 4;

class CSmtpScannerItem : public CBaseServerItem {
public:
    // What a scan came to.
    enum Verdict { kForward, kDropped, kRetry, kFailed };

    // fd: the open spool file in state "scan" (owned from now on).
    CSmtpScannerItem(FEvent* wake, i32 fd, const char* path, const SpoolFileName& name);
    ~CSmtpScannerItem() override;

    void Process() override;
    // Runs the core over the file; a dropped mail is deleted here.
    Verdict ScanFile();
    // The warning to the envelope sender of a mail whose infected part was
    // removed or which was dropped.
    void SendVirusWarning(const char* subject, CSmtpScannerCore& core);
    // SendVirusWarning when the sender is verified (the receiver's SPF
    // check passed); otherwise only a log line that says why none went out.
    void WarnSender(const MailScanSettings* settings, CSmtpScannerCore& core);

    // The longest wait of the scan for the virus engine and the antispam
    // library (the core's default).
    u32 readyWaitMs = 120000;

private:
    // ScanFile under the crash guard; a fault is a failed scan.
    Verdict GuardedScan();
    void CloseFile();
    void Forward();
    void ScheduleScanRetry();
    void KeepAsScanError(const char* reason);
    bool QueueUnscannedCopy();

    FString_G m_path;
    SpoolFileName m_name;
    i32 m_fd;
    SpoolHeader m_envelope;
};

// The CBaseServer item maker of the scan queue.
CBaseServerItem* MakeScannerItem(FEvent* wake, i32 fd, const char* path, const SpoolFileName& name);
