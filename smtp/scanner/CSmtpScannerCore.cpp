/*
 * Takes one mail from its input stream to a forward, drop or defer decision. ApplyFinalAction
 * makes sure there are settings, then ScanReadings parses the input once per reading and hands
 * each parse to the attachment rules and the virus scan. Body scans end in ActOnResult, whose
 * outcome codes travel back up and decide whether a part or the whole mail goes. The steps share
 * one scan job, the parsed mail with its modified flag, the collected bodyNotice and
 * temporaryFailure, which overrides both forward and drop. Settings must be known before any
 * filter runs, and the output is written last, only for a changed mail.
 */
#include "smtp/scanner/CSmtpScannerCore.h"

#include <cstdarg>
#include <cstring>

#include "codecs/mime/CMailParserEx.h"
#include "codecs/mime/MailReadings.h"
#include "config/ConfigSnapshot.h"
#include "core/containers/CStringFormat.h"
#include "core/containers/HeapCString.h"
#include "core/text/TextMatch.h"
#include "core/winport/TempNames.h"
#include "net/httpproto/HttpTables.h"
#include "scan/scanner/Scanner.h"
#include "service/log/FZvLogD.h"
#include "smtp/settings/MailScanSettings.h"
#include "smtp/settings/SmtpSettings.h"
#include "smtp/spool/SpoolHeader.h"
#include "streams/stream/CMyStream.h"
#include "service/pages/FResponseReader.h"

namespace {

// Appends text to a heap C string, after sep when it is not empty.
void AppendSection(char** text, const char* sep, const char* format, const char* value) {
    // The separator goes in only between sections: "Attachments:[passed]" followed by a virus
    // section becomes "Attachments:[passed] Virus:[passed]", while a null or empty text gets no
    // leading blank.
    if (*text != nullptr && **text != 0) AppendHeapString(text, sep);
    AppendFormatCString(text, format, value);
}

const char* OrPassed(const char* text) { return text != nullptr && *text != 0 ? text : "passed"; }

}  // namespace

// Bridges the template reader's plain callback to the core: context is the pointer that
// RenderWarning hands to the reader, so it must be a CSmtpScannerCore.
int ScannerCoreTemplateVar(void* context, const char* name, u32 length, FString& value) {
    return static_cast<CSmtpScannerCore*>(context)->ResolveTemplateVar(name, length, value)
               ? FResponseReader::kVarText
               : FResponseReader::kVarUnknown;
}

bool GetPartCheckName(const CMimePart* part, FString& name) {
    name.Empty();
    if (part->IsMultipart()) return false;
    char buffer[1024];
    if (part->GetFileName(buffer, sizeof buffer) && buffer[0] != 0) {
        name.SetCStr(buffer);
        return true;
    }
    const char* type = part->GetType();
    // The index of the matching prefix picks the entry of kNames, so both lists must keep the same
    // order: a type that begins with "text/html" gives 1 and thus "mailbody(html)". No match gives
    // a negative index.
    const int kind = IndexOfPrefixNoCase(type, "message/rfc822", "text/html", "text/plain", nullptr);
    static const char* const kNames[] = {"rfc822-message", "mailbody(html)", "mailbody"};
    if (kind >= 0) {
        name.SetCStr(kNames[kind]);
        return true;
    }
    // The name is filled although the result is false, so a caller that goes on regardless still
    // has a text to show; CheckAttachments skips such a part.
    name.SetCStr("unnamed");
    return false;
}

// Streams, envelope, settings and store context are kept as plain pointers and not freed by the
// destructor, so the caller must keep them alive as long as the core. Null settings are allowed:
// ApplyFinalAction then looks them up by route.
CSmtpScannerCore::CSmtpScannerCore(const Params& params)
    : direction(params.direction),
      bodyNotice(g_SharedEmptyString),
      m_snapshot(ConfigSnapshot::AcquireCurrent()),
      m_input(params.input),
      m_output(params.output),
      m_envelope(params.envelope),
      m_settings(params.settings),
      m_cannotDrop(params.cannotDrop),
      m_store(params.store),
      m_storeContext(params.storeContext) {}

// Settings found by route belong to the configuration snapshot, so the reference is held for the
// core's whole life and given back only here.
CSmtpScannerCore::~CSmtpScannerCore() {
    FreeHeapString(&bodyNotice);
    ConfigSnapshot::ReleaseRef(m_snapshot);
}

void CSmtpScannerCore::Log(u32 type, const char* format, ...) {
    FString_G line;
    // ApplyFinalAction sets a prefix with the message id once it has loaded the envelope itself.
    // Without one, the object's address tells the lines of different cores apart.
    if (m_logPrefix.Length() > 0) {
        line.AssignFString(m_logPrefix);
    } else {
        line.Format("CSmtpScannerCore[%p]: ", static_cast<void*>(this));
    }
    va_list args;
    va_start(args, format);
    line.AppendFormatV(format, args);
    va_end(args);
    g_zvlogMail.PrintString(type, line);
}

bool CSmtpScannerCore::WaitReady(FEvent& event, const char* what, FEvent* settled) {
    // Once the load attempt has ended without it, nothing is gained by
    // waiting: the mail is not held for an engine that may not come.
    (settled != nullptr ? *settled : event).Wait(readyWaitMs);
    // The first wait may have ended because settled was set, which says only that the load attempt
    // is over, so the event itself is asked again without waiting. If the attempt fails after 3
    // seconds, the caller gets false then and not after the full readyWaitMs of 120000.
    if (event.Wait(0) == 1) return true;
    if (settled != nullptr && settled->Wait(0) == 1)
        Log(LOGT_WARN, "%s did not load: temporary failure", what);
    else
        Log(LOGT_WARN, "%s not ready after %u ms: temporary failure", what, readyWaitMs);
    // This flag makes ApplyFinalAction defer the mail, even though ScanPart itself reports the
    // part as kept.
    temporaryFailure = true;
    return false;
}

bool CSmtpScannerCore::LoadEnvelopeAndRoute() {
    if (m_envelope == nullptr || m_input == nullptr || m_input->Seek(0, 0) != 0 || !m_envelope->Read(m_input)) {
        Log(LOGT_WARN, "Failed to load header");
        return false;
    }
    // Reading the envelope leaves the stream at the first byte of the mail, so what follows is the
    // mail's own size: a file of 5000 bytes with the position at 1000 gives 4000. The test below
    // keeps the unsigned subtraction from wrapping and gives 0 for an unknown size.
    const u64 position = m_input->Seek(0, 1);
    const u64 size = m_input->GetSize();
    mailSize = size != CMyStream::kSeekFailed && size >= position ? size - position : 0;
    if (m_settings == nullptr) {
        const SmtpSettings* smtp = GetSmtpSettings(m_snapshot);
        // Only the first recipient takes part in the route choice; an empty recipient list looks
        // up the route with an empty address.
        const char* first = m_envelope->recipients.head != nullptr ? m_envelope->recipients.head->Text() : "";
        const SmtpRoute* route = smtp != nullptr ? smtp->FindRoute(m_envelope->senderIp, first, nullptr, nullptr) : nullptr;
        // The system's own mail without a route takes the default one, also
        // while that is not set: it is scanned with the default settings and
        // waits in the send queue.
        if (route == nullptr && smtp != nullptr && m_envelope->systemMail) route = &smtp->DefaultRoute();
        if (route == nullptr) {
            Log(LOGT_WARN, "error invalid route");
            return false;
        }
        // Direction and settings are taken over from the route only when the caller gave no
        // settings. A route without scan settings of its own uses the default ones; smtp cannot be
        // null here, since a route was found through it.
        direction = route->direction;
        m_settings = route->scan != nullptr ? route->scan : &smtp->DefaultScanSettings();
    }
    m_job.destination = FSockAddr();
    m_job.destination.SetIPv4(m_envelope->senderIp, 0);
    return true;
}

bool CSmtpScannerCore::ApplyFinalAction(char** result) {
    if (m_settings == nullptr) {
        // A failure here leaves result untouched and temporaryFailure unset, unlike the deferrals
        // below.
        if (!LoadEnvelopeAndRoute()) return false;
        m_logPrefix.Format("Scanner [%s]: ", m_envelope->messageId.CStr());
    }
    if (m_input == nullptr || m_input->Seek(0, 0) != 0) {
        Log(LOGT_WARN, "mail stream not readable");
        temporaryFailure = true;
        AppendSection(result, " ", "final_action=%s", "defer");
        return false;
    }
    const char* mailDirectory = m_snapshot != nullptr ? SnapshotText(m_snapshot->dirs.tmpMail) : "";
    // The directory has to exist before the parse, which stores larger parts in it.
    if (*mailDirectory != 0) CreateDirectoryTree(mailDirectory);
    mail.SetSpillDir(mailDirectory);
    // No parse is required to succeed: what the first parse yields is scanned even when it reports
    // failure.
    const int read = ScanReadings(0, result, ReadingHook(), false);
    if (read == kReadingsWriteFailed) {
        // Parts past the body that could not be stored would go out
        // unscanned: the mail is kept as it came and tried again.
        Log(LOGT_WARN, "mail parts could not be stored in %s: temporary failure", mailDirectory);
        temporaryFailure = true;
        AppendSection(result, " ", "final_action=%s", "defer");
        return false;
    }

    bool forward = read == kReadingsForward;
    // The spam check runs last and only for a mail that would otherwise go out. It may itself end
    // in a temporary failure, so that flag is tested after it.
    if (forward && !temporaryFailure && m_settings->spamFilter && !CheckSpam(result)) forward = false;

    // Tested before the drop decision, so a mail that is both to be dropped and temporarily failed
    // is deferred.
    if (temporaryFailure) {
        // Nothing is rewritten: the caller keeps the mail as it came.
        AppendSection(result, " ", "final_action=%s", "defer");
        return false;
    }
    if (!forward) {
        AppendSection(result, " ", "final_action=%s", "drop");
        blocked = 1;
        // Report events are posted for dropped and forwarded mails but not for deferred ones,
        // which come through here again.
        PostReportEvents();
        return false;
    }
    AppendSection(result, " ", "final_action=%s", "forward");
    PostReportEvents();
    if (mail.GetSMimeType() != kSMimeNone && m_settings->virusFilter) {
        CCfgTree* check = m_snapshot != nullptr ? m_snapshot->GetSubTree("smtp/check") : nullptr;
        // A signed mail that passed goes on byte for byte: rewriting it
        // would change what its signature covers for some readers. It is
        // converted only where the scan changed it anyway.
        if (check == nullptr || check->GetBool("autoconvert_email", true)) Log(LOGT_DBG, "autoconvert email is enabled");
    }
    // The notice counts as a change, so a mail that was only annotated is written back as well.
    if (*bodyNotice != 0) {
        mail.InsertBodyText(bodyNotice, false);
        mail.modified = true;
    }
    // An unchanged mail leaves the output untouched. A failed write still returns true, so the
    // caller has to look at writeBackFailed too.
    if (mail.modified) WriteBackMail();
    return true;
}

// The name rules run first, so parts they remove are no longer there for the virus scan. Only the
// virus scan can ask for the whole mail to be dropped.
bool CSmtpScannerCore::ScanParsedMail(char** result) {
    if (m_settings->attachmentFilter) CheckAttachments(result);
    return !m_settings->virusFilter || ScanAllParts(result);
}

int CSmtpScannerCore::ScanReadings(u32 options, char** result, const ReadingHook& hook, bool requireParse) {
    CMailParserEx parser;
    readingBudget = MailReadings::kMailBudget;
    MailReadings readings(options, &readingBudget);
    u32 readingOptions = options;
    for (bool first = true;; first = false) {
        // Each round parses the input again from its start into the same mail object, replacing
        // the reading before it.
        const bool parsed = m_input->Seek(0, 0) == 0 && parser.Parse(m_input, &mail, readingOptions);
        if (parser.WriteFailed()) return kReadingsWriteFailed;
        if (first && !parsed && requireParse) return kReadingsNotParsed;
        readings.Touched(parser.resultFlags);
        // The first reading is scanned even after a failed parse; a later reading counts only if
        // it parsed.
        if (first || parsed) {
            if (hook.parsed != nullptr) hook.parsed(hook.context, mail);
            char* text = g_SharedEmptyString;
            // Remembered so that a part this reading could not scan brings its verdicts into
            // result even if the reading changed nothing.
            const u32 unscannedBefore = unscannedParts;
            const bool forward = ScanParsedMail(first ? result : &text);
            const bool acted = !forward || mail.modified || temporaryFailure;
            // What this reading could not scan is told too, never passed.
            if (!first && (acted || unscannedParts != unscannedBefore)) {
                Log(LOGT_DBG, "the mail read another way (parse options %u): %s", readingOptions, text);
                AppendSection(result, " ", "%s", text);
            }
            FreeHeapString(&text);
            // The first reading that acts ends the run, because mail now holds the changed tree
            // and another parse would lose it. A temporary failure also comes back as forward; the
            // caller tests the flag.
            if (acted) return forward ? kReadingsForward : kReadingsDrop;
        }
        if (!readings.Next(&readingOptions)) break;
    }
    // After more than one reading mail may hold a later one, so the input is parsed once more with
    // the original options. With a single reading it still holds the right tree.
    if (readings.Count() > 1) {
        // Every reading passed: the mail goes on as the first one read it.
        const bool parsed = m_input->Seek(0, 0) == 0 && parser.Parse(m_input, &mail, options);
        if (parser.WriteFailed() || (!parsed && requireParse)) return kReadingsWriteFailed;
        if (hook.parsed != nullptr) hook.parsed(hook.context, mail);
    }
    if (readings.Exceeded() && m_settings->virusFilter) return ScanUnreadable(result);
    return kReadingsForward;
}

int CSmtpScannerCore::ScanUnreadable(char** result) {
    // The mail reads in more ways than are scanned: it was not scanned
    // whole, and the policy decides on it as on any such part.
    static const char kName[] = "mail";
    Log(LOGT_DBG, "the mail reads in more than %u ways: not scanned", MailReadings::kMaxReadings);
    char* verdict = g_SharedEmptyString;
    const int outcome = ScanUnopened(&verdict, kName, m_input, kReasonTooManyReadings);
    // Adds a section of its own behind those of the readings already scanned. Without
    // "recabortfilebad" it reads Virus:[filename="mail",not scanned(too many readings)] and the
    // mail goes on.
    AppendFormatCString(result, " Virus:[filename=\"%s\",%s]", kName, verdict);
    FreeHeapString(&verdict);
    if (outcome == kMailItemStop) return kReadingsDrop;
    if (outcome == kMailItemRemove) {
        // Nothing of it may reach a reader: every part goes.
        while (mail.topPart != nullptr) mail.RemovePart(mail.topPart, true);
        mail.modified = true;
    }
    return kReadingsForward;
}

void CSmtpScannerCore::WriteBackMail() {
    // The order matters: the mail is written from the start, flushed, then the file is cut. A mail
    // that lost an attachment is shorter than before, and without Truncate the old tail would
    // remain behind it. A missing output counts as a failed write.
    if (m_output == nullptr || m_output->Seek(0, 0) != 0 || !mail.Write(m_output) || m_output->Flush() < 0 ||
        !m_output->Truncate()) {
        writeBackFailed = true;
        Log(LOGT_WARN, "writing the changed mail failed");
    }
}

bool CSmtpScannerCore::ScanAllParts(char** result) {
    char* list = g_SharedEmptyString;
    // Only the last outcome comes back, so a stop is seen here because it ends the walk over the
    // parts.
    const int last = ScanMessageParts(&mail, 0, &list);
    AppendSection(result, " ", "Virus:[%s]", OrPassed(list));
    FreeHeapString(&list);
    return last != kMailItemStop;
}

void CSmtpScannerCore::PrepareJob() {
    // The job is set up once per core, from the settings in force at the first scanned body; later
    // changes to them would not reach the engine flags. The job points at members of the core, so
    // the core must outlive the scan.
    if (m_jobPrepared) return;
    m_jobPrepared = true;
    m_scanSettings.flags = m_settings->badFileClasses & (kScanRecAbortFileBad | kScanEncryptedBad | kScanExecutableBad);
    if (m_snapshot != nullptr) m_scanSettings.scanDirectory.SetCStr(SnapshotText(m_snapshot->dirs.tmpScan));
    m_job.settings = &m_scanSettings;
    m_job.request.completion = &m_completion;
}

void CSmtpScannerCore::RecordFirstFinding(const ScanResult& result, const char* itemName) {
    // Copies are taken because the job's result is cleared for the next body. Later findings do
    // not replace them.
    if (firstFinding.set) return;
    firstFinding.set = true;
    firstFinding.itemName.SetCStr(itemName);
    firstFinding.name.AssignFString(result.name);
    firstFinding.innerPath.AssignFString(result.innerPath);
    firstFinding.path.AssignFString(result.path);
    firstFinding.flags = result.flags;
    firstFinding.signatureId = result.signatureId;
    firstFinding.value = result.engineValue;
}

void CSmtpScannerCore::RenderWarning(const char* name) {
    // Set before rendering, because the template's variables are resolved through the callback
    // while RenderToString runs.
    m_templateJob = &m_job;
    m_templateName = name;
    FResponseReader reader(ScannerCoreTemplateVar, this, m_settings->warningTemplate);
    // Names and findings come from the mail: shown as text, never as markup.
    reader.bodyEscaper = &g_htmlTextEscaper;
    // The conditional block is shown only with a link, so ActOnResult has to store the body before
    // it renders the warning.
    reader.showConditional = link.Length() > 0;
    FString_G text;
    reader.RenderToString(text);
    AppendHeapString(&bodyNotice, "<br>\r\n");
    AppendHeapString(&bodyNotice, text.CStr());
}

int CSmtpScannerCore::ScanPart(char** verdict, const char* name, CMyStream* body) {
    Scanner* scanner = GetServiceScanner();
    PrepareJob();
    if (scanner == nullptr ||
        !WaitReady(scanner->GetEngineReadyEvent(), "virus engine", &scanner->GetFirstAttemptEvent())) {
        // WaitReady sets the flag and logs by itself; only a missing scanner has to be handled
        // here. The part is kept because nothing was judged, and the flag defers the mail.
        if (scanner == nullptr) {
            Log(LOGT_WARN, "no virus scanner: temporary failure");
            temporaryFailure = true;
        }
        AppendSection(verdict, ",", "%s", "temporary-failure(engine not ready)");
        return kMailItemKeep;
    }
    m_job.resourceName.SetCStr(name != nullptr ? name : "");
    m_job.data = body;
    m_job.length = 1;
    // The same job serves every body, so the previous result and completion signal are cleared
    // before the scan starts.
    m_job.result.Clear();
    m_completion.Reset();
    scanner->ScanResource(&m_job);
    // Why the engine did not scan it whole: the name its result gives.
    FString_G reason;
    if (m_job.result.verdict == ScanVerdict::NotScanned) {
        const Q8ResultBlock& engine = m_job.request.result;
        // The engine's name field has a fixed size and may fill it without a terminator, hence the
        // bounded length. An empty name falls back to the engine code, so the verdict still states
        // a reason.
        reason.Assign(engine.name, static_cast<u32>(strnlen(engine.name, sizeof engine.name)));
        if (reason.Length() == 0) reason.Format("engine code %u", m_job.result.engineCode);
    }
    return ActOnResult(verdict, name, body, reason.CStr());
}

int CSmtpScannerCore::ScanUnopened(char** verdict, const char* name, CMyStream* body, const char* reason) {
    // No engine is needed here, but the flags that ActOnResult tests are set by PrepareJob. The
    // job then gets a result as if the engine had declined the body.
    PrepareJob();
    m_job.resourceName.SetCStr(name != nullptr ? name : "");
    m_job.result.Clear();
    m_job.result.verdict = ScanVerdict::NotScanned;
    return ActOnResult(verdict, name, body, reason);
}

int CSmtpScannerCore::ActOnResult(char** verdict, const char* name, CMyStream* body, const char* reason) {
    ScanResult& result = m_job.result;
    if (result.flags & kScanResultInfected) ScanCallBack(body, name);
    // An infection found in a body that was not scanned whole counts as an infection, not as
    // unscanned.
    const bool unscanned = result.verdict == ScanVerdict::NotScanned && (result.flags & kScanResultInfected) == 0;
    if (unscanned) {
        unscannedParts++;
        // Never passed as clean: the result says so, and the part counts as
        // bad by the setting of its class: "encryptedfilebad" for an
        // encrypted archive or mail content, "recabortfilebad" for every
        // other reason.
        const bool encrypted = reason != nullptr && (strcmp(reason, kEngineReasonEncrypted) == 0 ||
                                                     strcmp(reason, kReasonEncryptedMail) == 0);
        // Each reason is tested against its own flag. With only "recabortfilebad" set, "encrypted
        // mail content" is tested against the encrypted flag, which is clear, and so it is kept as
        // not scanned.
        if ((m_scanSettings.flags & (encrypted ? kScanEncryptedBad : kScanRecAbortFileBad)) == 0) {
            AppendSection(verdict, ",", "not scanned(%s)", reason);
            return kMailItemKeep;
        }
        result.flags |= kScanResultUnscannedBad;
        result.name.SetCStr(reason);
        result.name.CStr();  // terminated: the warning template reads it as text
    }
    // Flags 0x04 give 0 here and the part is kept without a verdict. Flags 0x20 pass as a finding
    // but fail the 0x03 test below, so they never drop the whole mail.
    if ((result.flags & 0x23) == 0) return kMailItemKeep;

    infectedParts++;
    RecordFirstFinding(result, name);
    const char* action = "";
    int outcome = kMailItemKeep;
    if ((result.flags & 0x03) != 0 && m_settings->emailAction == kEmailActionDropEmail) {
        action = "drop-mail";
        firstFinding.flags |= kFindingMailDropped;
        outcome = kMailItemStop;
        // A proxy cannot drop the mail: the infected part goes instead, so
        // that it is never relayed while the result says it was dropped.
        if (m_cannotDrop) {
            action = "drop-part";
            firstFinding.flags |= kFindingPartRemoved;
            outcome = kMailItemRemove;
        }
    } else {
        if (m_settings->insertWarning) {
            // Emptied for each finding, so that a warning cannot show the link of an earlier body
            // when this one is not stored.
            link.Empty();
            if (m_settings->quarantinePath.Length() > 0 && m_store != nullptr)
                m_store(m_storeContext, link, body, name, result);
            RenderWarning(name);
        }
        if (m_settings->virusQuarantine) {
            FString_G why;
            if (unscanned)
                why.Format("not scanned (%s)", reason);
            else
                why.Format("infected (%s:%u)", m_job.result.name.CStr(), result.signatureId);
            // CopyToQuarantine needs a text to append to; here its mark is thrown away and does
            // not reach the verdict.
            char* mark = g_SharedEmptyString;
            CopyToQuarantine(&mark, why.CStr(), body, name);
            FreeHeapString(&mark);
        }
        // The scan has already changed the body, so the part stays and the mail is only marked for
        // writing back.
        if (result.flags & kScanResultRemoved) {
            mail.modified = true;
        } else if (m_settings->emailAction == kEmailActionDeleteItem) {
            action = "drop-part";
            // Bit 0x02 may have been copied from the scanner's flags and would read as a dropped
            // mail, so it is cleared: 0x03 becomes 0x21.
            firstFinding.flags = (firstFinding.flags & ~kFindingMailDropped) | kFindingPartRemoved;
            outcome = kMailItemRemove;
        }
    }
    if (*verdict != nullptr && **verdict != 0) AppendHeapString(verdict, ",");
    // An infected part that is removed gives, for example, found=virus
    // found,sigid=7,signame="X",drop-part. When the part is kept the action is empty and the text
    // ends with the comma.
    AppendFormatCString(verdict, "found=%s,sigid=%u,signame=\"%s\",%s",
                        (result.flags & kScanResultInfected) ? "virus found" : unscanned ? "not scanned" : "no virus",
                        result.signatureId, m_job.result.name.CStr(), action);
    return outcome;
}

bool CSmtpScannerCore::ScanFileForViruses(const char* name, CMyStream* body, char** result) {
    char* verdict = g_SharedEmptyString;
    const int outcome = ScanPart(&verdict, name, body);
    AppendSection(result, " ", "Virus:[%s]", OrPassed(verdict));
    FreeHeapString(&verdict);
    // ScanPart answers "keep" when the engine is not ready, so the flag is tested too; otherwise
    // an item that was never scanned would pass.
    return outcome == kMailItemKeep && !temporaryFailure;
}

bool CSmtpScannerCore::CheckFile(const char* name, CMyStream* body, char** result) {
    // No route is looked up for a single item: without settings it is refused. The name rules go
    // first because CheckFileName replaces result while the virus scan appends to it, and a
    // refused name saves the scan.
    if (m_settings == nullptr) return false;
    if (m_settings->attachmentFilter && CheckFileName(result, name, body) != kMailItemKeep) return false;
    if (m_settings->virusFilter && !ScanFileForViruses(name, body, result)) return false;
    return true;
}
