// The attachment rules of the scanning core: every named part is judged by
// the white and black file-name lists of the scan setting; blocked parts
// are removed, copied to the attachment mailbox and, when set, into the
// quarantine.

#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core//containers/CStringFormat.h"
#include "core/containers/HeapCString.h"
#include "core/containers/WildcardMatch.h"
#include "core/text/HtmlEscape.h"
#include "smtp/scanner/CSmtpScannerCore.h"
#include "smtp/postmaster/CPostmasterMail.h"
#include "smtp/settings/MailScanSettings.h"
#include "smtp/spool/SpoolHeader.h"
#include "streams/log/CZvLogFile.h"
#include "streams/stream/CMyStream.h"

namespace {

// Patterns are tried in list order and the first hit is returned, so the order decides only which
// pattern the verdict text names. The pointer refers to the list's own text and is not freed by
// the caller. An empty list gives null, the same as no match.
const char* FirstMatch(const AttachmentPatternList& list, const char* name) {
    for (u32 i = 0; i < list.count; i++)
        if (WildcardMatchNoCase(list.patterns[i], name)) return list.patterns[i];
    return nullptr;
}

// The path serves as the open mark: CheckAttachment adds further parts to a copy that has one, and
// its callers send only such a copy, so a run that opened no copy sends nothing.
bool IsOpen(CPostmasterMail* mail) { return *mail->Path() != 0; }

}  // namespace

bool CSmtpScannerCore::CheckAttachments(char** result) {
    const char* mailbox = m_settings->attachmentMailbox.Length() > 0 ? SnapshotText(m_settings->attachmentMailbox) : "";
    // A copy sent to the block mailbox would lose its attachments again here, so a mail addressed
    // to that mailbox alone skips the name rules. With an empty mailbox setting there is no such
    // exception.
    if (*mailbox != 0 && m_envelope != nullptr && m_envelope->IsOnlyRecipient(mailbox)) {
        Log(LOGT_DBG, "don't check for bad filenames recipient is mailbox_attblock(%s)", mailbox);
        return true;
    }
    // One copy serves the whole mail: the first blocked part opens it, later ones are attached to
    // it, and it is sent once after the loop.
    CPostmasterMail copy;
    char* list = g_SharedEmptyString;
    FString_G name;
    CMimePart* next = nullptr;
    for (CMimePart* part = mail.topPart; part != nullptr; part = next) {
        // Taken before the check, because RemovePart below takes part out of the tree the walk
        // follows.
        next = CMimeMail::GetNextPart(part, true);
        if (part->IsMultipart() || !GetPartCheckName(part, name)) continue;
        char* verdict = g_SharedEmptyString;
        const int outcome = CheckAttachment(&verdict, name.CStr(), static_cast<CMimePartFile*>(part)->body, &copy);
        if (*verdict != 0) {
            if (*list != 0) AppendHeapString(&list, ";");
            AppendHeapString(&list, verdict);
        }
        FreeHeapString(&verdict);
        if (outcome == kMailItemRemove) {
            mail.RemovePart(part, true);
            mail.modified = true;
        } else if (outcome == kMailItemStop) {
            break;
        }
    }
    // Verdicts of several parts are joined with ";", while a section already in result is followed
    // by ",". When no part left a verdict the section reads Attachments:[passed].
    if (*result != nullptr && **result != 0) AppendHeapString(result, ",");
    AppendFormatCString(result, "Attachments:[%s]", *list != 0 ? list : "passed");
    FreeHeapString(&list);
    if (IsOpen(&copy)) copy.Send();
    return true;
}

// Decides by which lists match. White alone keeps the part, black alone blocks it; when both or
// neither match, listPriority 1 blocks and any other value keeps. With black "*.exe", no white
// match, no mailbox and no quarantine, "run.exe" ends as match=BL(*.exe),drop-attachment="run.exe"
// and kMailItemRemove.
int CSmtpScannerCore::CheckAttachment(char** verdict, const char* name, CMyStream* body, CPostmasterMail* copy) {
    const MailScanSettings& s = *m_settings;
    const char* white = FirstMatch(s.whiteList, name);
    const char* black = FirstMatch(s.blackList, name);
    const bool blackFirst = s.listPriority == 1;
    // The verdict starts anew: text passed in is released, not added to.
    FreeHeapString(verdict);
    *verdict = g_SharedEmptyString;
    if (white == nullptr && black == nullptr) {
        if (!blackFirst) return kMailItemKeep;
        AppendHeapString(verdict, "match=NO=>block-by-default");
    } else if (white == nullptr) {
        AppendFormatCString(verdict, "match=BL(%s)", black);
    } else if (black != nullptr && blackFirst) {
        AppendFormatCString(verdict, "match=WL(%s),BL(%s)=>block-by-default", white, black);
    } else {
        return kMailItemKeep;
    }

    const char* mailbox = s.attachmentMailbox.Length() > 0 ? SnapshotText(s.attachmentMailbox) : "";
    // An earlier part of the same mail has opened the copy and passed the recipient and loop
    // checks, so this part is only attached.
    if (IsOpen(copy)) {
        body->Seek(0, 0);
        copy->AttachStreamCopy(name, body, nullptr);
    } else if (*mailbox != 0) {
        if (m_envelope != nullptr && m_envelope->IsOnlyRecipient(mailbox)) {
            AppendFormatCString(verdict, ",drop-copy-ignore=%s(same-recipient)", mailbox);
        } else if (m_envelope != nullptr && m_envelope->senderIp == kPostmasterHostIp &&
                   m_envelope->senderHost.Equals(kPostmasterHostName)) {
            // A mail the system made itself (a copy or notice on its way):
            // copying its parts again would loop.
            AppendHeapString(verdict, ",drop-loop-mail");
            return kMailItemStop;
        } else {
            AppendFormatCString(verdict, ",drop-copy-to=%s", mailbox);
            copy->AddRecipients(mailbox, 1);
            // When Begin fails only the copy is left out; the part is still removed below.
            if (copy->Begin("attachment(s) blocked", 0, false)) {
                copy->PrintBody("\r\nFrom       : %s\r\n", mail.GetHeader("From", ""));
                copy->PrintBody("To         : %s\r\n", mail.GetHeader("To", ""));
                copy->PrintBody("Subject    : %s\r\n", mail.GetHeader("Subject", ""));
                copy->PrintBody("Date       : %s\r\n\r\n", mail.GetHeader("Date", ""));
                // Rewound so that an earlier read of the body cannot shorten the attached copy.
                body->Seek(0, 0);
                copy->AttachStreamCopy(name, body, nullptr);
            }
        }
    }
    AppendFormatCString(verdict, ",drop-attachment=\"%s\"", name);
    if (s.attachmentQuarantine) CopyToQuarantine(verdict, "file removed(bad filename)", body, name);
    // The notice is only collected here; ApplyFinalAction puts it into the body after the last
    // check.
    if (s.attachmentWarning) {
        // The name comes from the mail: escaped before it goes into HTML.
        char safe[1024];
        EncodeHtmlSpecials(safe, name, sizeof safe);
        AppendFormatCString(&bodyNotice, "<br>\r\n%s<br>\r\nZORVEK Kestrane: file %s blocked<br>\r\n",
                            SnapshotText(s.attachmentWarningText), safe);
    }
    blockedAttachments++;
    return kMailItemRemove;
}

// For an item outside a mail tree: nothing is removed here, the caller acts on the outcome. A
// verdict replaces the text in result, so this has to run before steps that append to it; without
// a verdict result stays as it was.
int CSmtpScannerCore::CheckFileName(char** result, const char* name, CMyStream* body) {
    CPostmasterMail copy;
    char* verdict = g_SharedEmptyString;
    const int outcome = CheckAttachment(&verdict, name, body, &copy);
    if (*verdict != 0) {
        FreeHeapString(result);
        *result = g_SharedEmptyString;
        AppendFormatCString(result, "Attachments:[%s]", verdict);
    }
    FreeHeapString(&verdict);
    if (IsOpen(&copy)) copy.Send();
    return outcome;
}
