#pragma once
// CSmtpScannerCore: the one mail-checking engine of the system. A caller
// (a mail proxy session with its buffered message, the SMTP relay's
// scanner item with a spool file) builds one core on its stack for one
// mail, calls ApplyFinalAction (or CheckFile for a single item) once, logs
// the result text and destroys the core.
//
// One run: read the envelope and find the route (relay only), parse the
// mail, apply the attachment rules, scan every part for viruses, run the
// spam check, then forward the mail (rewritten in place where it changed)
// or drop it. Notices and copies of blocked or infected items go to
// mailboxes and the quarantine directory on the way.
//
// Mails come from the network: untrusted input. The parser caps lines and
// nesting; bodies of 64 KiB and more are scanned through a temporary file.
//
// Result and verdict texts are heap C strings (CStringFormat.h) that the
// caller passes in empty (null or the shared empty string) and frees.

#include "core/strings/FString.h"
#include "core/sync/FEvent.h"
#include "core/winport/WinTypes.h"
#include "codecs/mime/CMimeMail.h"
#include "codecs/mime/MailReadings.h"
#include "scan/scanner/ScanJob.h"

class CMailParserEx;
class CMyStream;
class CPostmasterMail;
class ConfigSnapshot;
class MailScanSettings;
class SpoolHeader;

// Stores an infected body and fills link with where it can be fetched;
// the result is not used. Set by a mail proxy session.
using MailStoreCallback = long (*)(void* context, FString& link, CMyStream* body, const char* name,
                                   const ScanResult& result);

// Results of the one-body checks.
constexpr int kMailItemStop = 0;    // drop the mail / stop checking
constexpr int kMailItemRemove = 1;  // remove the part
constexpr int kMailItemKeep = 2;    // keep the part

// Forwarded messages (message/rfc822, message/global and message/news
// parts, and a message/partial that is the whole message) are opened and
// their parts scanned this many levels deep, as archives are. A message nested deeper,
// a fragment of a message in several parts and multiparts nested deeper
// than the parser takes apart are "not scanned": noted in the verdict, and
// bad with "recabortfilebad"; each is also scanned as one item.
constexpr u32 kMailMaxNesting = 5;

// Bits of the first finding's flags besides the scanner's.
constexpr u32 kFindingMailDropped = 0x02;
constexpr u32 kFindingPartRemoved = 0x20;

// Copies of the first finding of a mail.
struct MailFinding {
    FString_G name;
    FString_G itemName;  // the part's name as the rules see it
    FString_G innerPath;
    FString_G path;
    u32 flags = 0;
    u32 signatureId = 0;
    u64 value = 0;
    bool set = false;
};

// How a part may hold S/MIME signed data in one part: declared
// (application/pkcs7-mime or x-pkcs7-mime with smime-type signed-data),
// possible (any other smime-type or none, or a file named ".p7m": mail
// readers open such a part by what its CMS structure holds), or not.
// The reason of an S/MIME part whose content is encrypted; like an
// encrypted archive it counts as bad only with "encryptedfilebad".
constexpr char kReasonEncryptedMail[] = "encrypted mail content";
// The reason of a mail or forwarded message that reads in more ways than
// are scanned.
constexpr char kReasonTooManyReadings[] = "too many readings";

enum SignedDataHint { kNoSignedData, kMaybeSignedData, kDeclaredSignedData };

class CSmtpScannerCore {
public:
    struct Params {
        u32 direction = 0;                           // 0 inbound, 1 outbound
        const MailScanSettings* settings = nullptr;  // null: by route (relay)
        SpoolHeader* envelope = nullptr;             // filled by Read (relay) or by the session
        CMyStream* input = nullptr;                  // the mail (a spool file begins with its block)
        CMyStream* output = nullptr;                 // where a changed mail is written back
        bool cannotDrop = false;                     // proxies: the mail is always delivered
        MailStoreCallback store = nullptr;
        void* storeContext = nullptr;
    };

    // Takes a reference to the current configuration snapshot.
    explicit CSmtpScannerCore(const Params& params);
    ~CSmtpScannerCore();
    CSmtpScannerCore(const CSmtpScannerCore&) = delete;
    CSmtpScannerCore& operator=(const CSmtpScannerCore&) = delete;

    // The entry: checks the mail and appends the result sections. True when
    // the mail is to be forwarded; false when it is dropped, its envelope or
    // route cannot be established, or the check could not run to its end
    // (TemporaryFailure: keep the mail and try again later).
    bool ApplyFinalAction(char** result);
    // Reads the envelope block at the start of the input; without scan
    // settings finds the route. False (logged) when either fails.
    bool LoadEnvelopeAndRoute();
    // The virus scan of every part, the parts of forwarded messages
    // included; false when the mail is to be dropped.
    bool ScanAllParts(char** result);

    // Outcomes of ScanReadings.
    static constexpr int kReadingsForward = 0;     // every reading passed, or parts were taken out
    static constexpr int kReadingsDrop = 1;        // the mail is to be dropped
    static constexpr int kReadingsNotParsed = 2;   // requireParse and the first parse failed
    static constexpr int kReadingsWriteFailed = 3; // parts could not be stored: try again later
    // Called after each parse of ScanReadings, before its scan.
    struct ReadingHook {
        void (*parsed)(void* context, const CMimeMail& mail) = nullptr;
        void* context = nullptr;
    };
    // Parses the input from its start into mail (parse options: options)
    // and runs the attachment rules and the virus scan over it, as the
    // settings say. Where the parse met constructs that readers take in
    // more than one way (MailReadings), each other reading is parsed and
    // scanned as well, until one of them acts (changes the mail, drops it,
    // or fails for now): mail then holds that reading, whose verdicts join
    // result after the first one's; so do those of a reading with a part it
    // could not scan. When no reading acts, mail holds the first reading
    // again, unchanged; a mail with more readings than are scanned is then
    // "not scanned" (ScanUnreadable). With requireParse a first parse that
    // fails ends the run before any scan.
    int ScanReadings(u32 options, char** result, const ReadingHook& hook, bool requireParse);
    // The virus scan of one body: kMailItemStop, kMailItemRemove or
    // kMailItemKeep; appends to verdict. A body the engine did not scan
    // whole is handled as by ScanUnopened.
    int ScanPart(char** verdict, const char* name, CMyStream* body);
    // A body that cannot be opened for the scan (reason says why): without
    // "recabortfilebad" kept with "not scanned(reason)" in verdict, with it
    // handled as a finding ("emailaction", warning, quarantine).
    int ScanUnopened(char** verdict, const char* name, CMyStream* body, const char* reason);
    // Checks one item that is not a mail (attachment rule on its name, then
    // the virus scan); true when it may pass.
    bool CheckFile(const char* name, CMyStream* body, char** result);

    // Attachment rules (CSmtpScannerAttachments.cpp).
    bool CheckAttachments(char** result);
    int CheckAttachment(char** verdict, const char* name, CMyStream* body, CPostmasterMail* copy);
    int CheckFileName(char** result, const char* name, CMyStream* body);
    // The virus notice for an infected body (CSmtpScannerNotice.cpp).
    void ScanCallBack(CMyStream* body, const char* name);
    // Copies body into the quarantine directory with a log entry; appends
    // "copied-to-quarantine" to verdict when the copy was made.
    void CopyToQuarantine(char** verdict, const char* reason, CMyStream* body, const char* name);

    // Spam check, template variables and report events (CSmtpScannerSpam.cpp).
    bool CheckSpam(char** result);
    // The value of one variable of the virus warning template; false for
    // names the template does not know.
    bool ResolveTemplateVar(const char* name, u32 length, FString& value);
    void PostReportEvents();

    // One line of the mail log, with the core's prefix.
    void Log(u32 type, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The longest wait for the virus engine and the antispam library to
    // become ready; a run that times out ends as a temporary failure.
    u32 readyWaitMs = 120000;

    u32 rating = 0;
    u32 direction;
    u64 mailSize = 0;
    u32 blockedAttachments = 0;
    u32 infectedParts = 0;
    // Parts found "not scanned" so far.
    u32 unscannedParts = 0;
    // Other readings left to the mail and the messages it holds
    // (MailReadings::kMailBudget at the start of ScanReadings).
    u32 readingBudget = MailReadings::kMailBudget;
    u8 blocked = 0;
    bool temporaryFailure = false;
    // The changed mail could not be written to the output whole.
    bool writeBackFailed = false;
    MailFinding firstFinding;
    CMimeMail mail;
    // HTML collected during the run, inserted into the body at the end.
    char* bodyNotice;
    // Link to the stored copy of the current infected body.
    FString_G link;

    ConfigSnapshot* Snapshot() const { return m_snapshot; }
    const MailScanSettings* Settings() const { return m_settings; }
    SpoolHeader* Envelope() const { return m_envelope; }

private:
    friend int ScannerCoreTemplateVar(void* context, const char* name, u32 length, FString& value);

    void PrepareJob();
    // The attachment rules and the virus scan of mail, as the settings
    // say; false when the mail is to be dropped.
    bool ScanParsedMail(char** result);
    // Scans the leaves of message (the mail, or a forwarded message depth
    // levels down) and removes those to be removed; verdicts go to list.
    // The result of the last leaf handled.
    int ScanMessageParts(CMimeMail* message, u32 depth, char** list);
    // Scans the parts of the forwarded message in leaf; a changed message
    // is written back into the leaf's body (*changed). kMailItemRemove when
    // nothing of it is left or it cannot be written back, kMailItemStop
    // when the mail is to be dropped, else kMailItemKeep.
    int ScanForwardedMessage(CMimePartFile* leaf, const char* name, u32 depth, char** list, char** verdict,
                             bool* changed);
    // A leaf that holds a message: the message scanned part by part (their
    // verdicts go to list), or "not scanned" (to verdict) for a fragment or
    // beyond the depth limit. kMailItemKeep for any other leaf.
    int ScanHeldMessage(CMimePartFile* leaf, const char* name, u32 depth, char** list, char** verdict,
                        bool* changed);
    // After the scan of a message held in body (parsed by parser into inner,
    // last its outcome): the other ways readers may read it, parsed and
    // scanned in turn until one acts. A message with more readings than are
    // scanned is "not scanned" (to verdict, as name). Returns the last
    // outcome.
    int ScanOtherReadings(CMailParserEx& parser, CMyStream* body, CMimeMail* inner, u32 depth, char** list,
                          int last, const char* name, char** verdict);
    // S/MIME signed data in one part (CSmtpScannerSigned.cpp): its content
    // scanned as a mail depth + 1 levels down (verdicts to list);
    // kMailItemRemove when anything of it is to go, "not scanned" (to
    // verdict) when it cannot be read. A part that only may hold signed
    // data (kMaybeSignedData) and holds none with content is left alone
    // (handled false), to be scanned as a file.
    int ScanSignedData(CMimePartFile* leaf, const char* name, u32 depth, char** list, char** verdict,
                       SignedDataHint hint, bool* handled);
    // A mail with more readings than are scanned: "not scanned", handled
    // as the policy says (every part removed where the part is to go).
    int ScanUnreadable(char** result);
    // What ScanPart does with the job's result.
    int ActOnResult(char** verdict, const char* name, CMyStream* body, const char* reason);
    // Waits up to readyWaitMs for event; with settled (set once the load
    // attempt has ended, loaded or not) only until that is set. False, a
    // temporary failure, when event is not set then.
    bool WaitReady(FEvent& event, const char* what, FEvent* settled = nullptr);
    void RecordFirstFinding(const ScanResult& result, const char* itemName);
    void RenderWarning(const char* name);
    void WriteBackMail();
    bool ScanFileForViruses(const char* name, CMyStream* body, char** result);
    void MarkSpam(char** text, bool spamAction, const char* redirect, u32 action, bool* keep);
    void RedirectMail(const char* address);
    void SetSpamHeaders(int classification, float score, float required, const char* tests);

    ConfigSnapshot* m_snapshot;
    FString_G m_logPrefix;
    CMyStream* m_input;
    CMyStream* m_output;
    SpoolHeader* m_envelope;
    const MailScanSettings* m_settings;
    bool m_cannotDrop;
    ScanSettings m_scanSettings;
    ScanJob m_job;
    FEvent m_completion{0};
    MailStoreCallback m_store;
    void* m_storeContext;
    const ScanJob* m_templateJob = nullptr;
    const char* m_templateName = "";
    bool m_jobPrepared = false;
};

// The hint for a part (see SignedDataHint).
SignedDataHint SignedDataPart(const CMimePart* part);

// The name under which the rules see a part: its file name, else by type
// "rfc822-message", "mailbody(html)" or "mailbody" (true); "unnamed"
// (false) for any other part; false with nothing for a multipart.
bool GetPartCheckName(const CMimePart* part, FString& name);
