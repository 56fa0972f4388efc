// The spam check of the scanning core (a score from the filter library's
// antispam engine, the scan setting's rules and thresholds, subject tags,
// redirection and the X-Spam headers), the variables of the virus warning
// template and the report events of a checked mail.

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

#include "access/build/AccessControl.h"
#include "config/ConfigSnapshot.h"
#include "core/containers/CStringFormat.h"
#include "core/containers/HeapCString.h"
#include "core/text/HtmlEscape.h"
#include "core/text/Ipv4Text.h"
#include "core/text/TextMatch.h"
#include "filterlib/antispam/AntiSpamApi.h"
#include "smtp/scanner/CSmtpScannerCore.h"
#include "net/dns/CDnsResolver.h"
#include "scan/scanner/Scanner.h"
#include "service/reporting/ReportStoreBase.h"
#include "smtp/settings/MailScanSettings.h"
#include "smtp/spool/SpoolHeader.h"
#include "streams/log/CZvLogFile.h"
#include "streams/stream/CMyStream.h"

namespace {

// Keeps the list comma-separated without a leading comma: "points=7300" and then "rating=POSSIBLE"
// give "points=7300,rating=POSSIBLE". The text must be a valid string, at least the shared empty
// one, and is passed by address because appending may move it.
void AppendItem(char** text, const char* item) {
    if (**text != 0) AppendHeapString(text, ",");
    AppendHeapString(text, item);
}

// "dns1"/"dns2" of "smtp/send" as network-order addresses (0 when unset or
// not an address); the system resolver's servers when the first is 0.
void ReadDnsServers(ConfigSnapshot* snapshot, u32* first, u32* second) {
    CCfgTree* send = snapshot != nullptr ? snapshot->GetSubTree("smtp/send") : nullptr;
    u32 a = 0, b = 0;
    if (send != nullptr) {
        if (!ParseIpv4Address(send->GetString("dns1", "0.0.0.0"), &a)) a = 0;
        if (!ParseIpv4Address(send->GetString("dns2", "0.0.0.0"), &b)) b = 0;
    }
    // The configured servers count as a pair led by dns1: when dns1 is missing, a configured dns2
    // is not used either and both come from the system. Entries the system does not supply stay 0.
    if (a == 0) {
        u32 servers[4] = {};
        ReadResolvConfNameservers(servers, 4);
        *first = servers[0];
        *second = servers[1];
        return;
    }
    *first = htonl(a);
    *second = htonl(b);
}

void BuildRequest(const MailScanSettings& s, u32 dns1, u32 dns2, AntiSpamScanRequest* request) {
    // Clearing comes first, so that fields not set below reach the engine as 0; size must be
    // filled in afterwards.
    memset(request, 0, sizeof *request);
    request->size = sizeof *request;
    if (s.antispam != nullptr) {
        static const struct {
            const char* key;
            u32 bit;
        } kSkips[] = {{"rblcheck", kAntiSpamSkipRelayLists},   {"uriblcheck", kAntiSpamSkipUrlLists},
                      {"evalcheck", kAntiSpamSkipHeuristics},  {"regexcheck", kAntiSpamSkipExpressions},
                      {"bayes", kAntiSpamSkipStatistics}};
        // A check is on unless its key is explicitly false, because a missing key reads as true.
        // With no antispam settings at all no skip bit is set and every listed check runs.
        for (const auto& skip : kSkips)
            if (!s.antispam->GetBool(skip.key, true)) request->flags |= skip.bit;
    }
    request->dns1 = dns1;
    request->dns2 = dns2;
    request->detailLevel = 1;
}

const char* TextOf(const FString& text) { return SnapshotText(text); }

}  // namespace

// Gets a score from the engine, lets a matching rule overrule it, then acts through MarkSpam and
// writes the X-Spam headers. The outcome is appended to result as "SpamCheck:[...]". Returns false
// only when MarkSpam decided to drop the mail. A temporary failure also returns true, so the
// caller has to look at temporaryFailure as well.
bool CSmtpScannerCore::CheckSpam(char** result) {
    const MailScanSettings& s = *m_settings;
    const char* redirect = TextOf(s.possibleSpamRedirect);
    bool spamAction = false;
    FString_G tests;
    char* spam = g_SharedEmptyString;
    float required = s.possibleSpamLevel;
    float score = 0;
    // Stays true when the engine is turned off by a level of 0; then only a rule can make the mail
    // spam.
    bool notSpam = true;
    int classification = 0;
    bool keep = true;

    if (s.possibleSpamLevel != 0) {
        Scanner* scanner = GetServiceScanner();
        if (scanner == nullptr || !WaitReady(scanner->GetAntispamReadyEvent(), "antispam library")) {
            // Without the engine there is no score to judge by, so the check ends here, before any
            // rule, tag or header is applied to the mail.
            temporaryFailure = true;
            AppendItem(&spam, "temporary-failure(antispam not ready)");
            if (*result != nullptr && **result != 0) AppendHeapString(result, " ");
            AppendFormatCString(result, "SpamCheck:[%s]", spam);
            FreeHeapString(&spam);
            return true;
        }
        u32 dns1 = 0, dns2 = 0;
        ReadDnsServers(m_snapshot, &dns1, &dns2);
        AntiSpamScanRequest request;
        BuildRequest(s, dns1, dns2, &request);
        i32 points = 0;
        FString_G detail;
        // The engine must see the whole mail, wherever an earlier reader left the stream.
        m_input->Seek(0, 0);
        if (scanner->GetAntispam().ScanStream(m_input, &request, &points, &detail) == 0) {
            AppendFormatCString(&spam, "points=%d,detail=\"%s\"", points, detail.CStr());
            // The engine counts in thousandths: 7300 points are a score of 7.3. When the scan
            // fails the score stays 0.
            score = static_cast<float>(points) / 1000.0f;
        }
        // Reaching the level is enough: with a level of 5.0 a score of 5.0 is already possible
        // spam, 4.9 is not.
        notSpam = s.possibleSpamLevel > score;
    } else {
        required = 5.0f;
    }

    // Rules are tried even on a mail with a low score, since a rule may declare it spam on its
    // own.
    if (s.spamRules.Count() != 0 || !notSpam) {
        tests.Format("spamd %.1f", score);
        const CMyStringListT noRecipients;
        const SpamRule* rule = s.spamRules.FindMatch(mail, m_envelope != nullptr ? m_envelope->mailFrom.CStr() : "",
                                                     m_envelope != nullptr ? m_envelope->recipients : noRecipients);
        const bool atPossible = score >= s.possibleSpamLevel;
        bool act = true;
        if (rule != nullptr) {
            char* item = g_SharedEmptyString;
            AppendFormatCString(&item, "rule-match(%s=\"%s\")", TextOf(rule->field), TextOf(rule->value));
            AppendItem(&spam, item);
            FreeHeapString(&item);
            // A "never" rule wins over any score: no tag, no action, and the headers, if written,
            // say "No" with classification -1.
            if (rule->score == kSpamNever) {
                classification = -1;
                act = false;
            } else {
                // 1 means the score had reached the possible level too, 2 that the rule alone
                // decided. With a level of 5.0, a score of 6.2 gives 1 and 2.0 gives 2.
                classification = atPossible ? 1 : 2;
                if (rule->score == kSpamPossible) {
                    // The measured score is replaced by one that fits the rule's verdict. A
                    // possible level above 5.0 is used itself; otherwise it is 5.0, or half a
                    // point under the spam level if that is lower. Levels 6 and 8 give 6.0, levels
                    // 4 and 7 give 5.0, levels 4 and 5 give 4.5.
                    score = s.possibleSpamLevel > 5.0f ? s.possibleSpamLevel
                                                       : (s.spamLevel - 0.5f < 5.0f ? s.spamLevel - 0.5f : 5.0f);
                    required = s.possibleSpamLevel;
                } else {
                    score = 10.0f;
                    required = s.spamLevel;
                    spamAction = true;
                    redirect = TextOf(s.spamRedirect);
                }
                tests.Format("%s LIKE %s", TextOf(rule->field), TextOf(rule->value));
            }
        } else if (notSpam) {
            classification = 0;
            // A spam level of 0 switches the upper grade off, so even a very high score is then
            // handled as possible spam.
            act = false;
        } else if (score >= s.spamLevel && s.spamLevel != 0) {
            classification = 1;
            required = s.spamLevel;
            spamAction = true;
            redirect = TextOf(s.spamRedirect);
        } else {
            classification = 1;
            required = s.possibleSpamLevel;
        }
        // The redirect address and the action must come from the same grade; redirect starts as
        // the possible-spam address and was changed above wherever spamAction was set.
        if (act) MarkSpam(&spam, spamAction, redirect, spamAction ? s.spamAction : s.possibleSpamAction, &keep);
    }

    if (*result != nullptr && **result != 0) AppendHeapString(result, " ");
    // The list is empty when the engine is off and no rule matched.
    AppendFormatCString(result, "SpamCheck:[%s]", *spam != 0 ? spam : "passed");
    FreeHeapString(&spam);
    if (classification >= 1 || s.alwaysCreateSpamHeaders)
        SetSpamHeaders(classification, score, required, tests.Length() > 0 ? tests.CStr() : "");
    return keep;
}

// Records the rating, stores the optional quarantine copy and tags the subject in every case; then
// exactly one outcome is added to text: redirect, drop or mark. Only the drop clears keep. A
// redirect without an address, or any action when m_cannotDrop is set, ends as "mark-mail".
void CSmtpScannerCore::MarkSpam(char** text, bool spamAction, const char* redirect, u32 action, bool* keep) {
    const MailScanSettings& s = *m_settings;
    rating = spamAction ? 2 : 1;
    AppendItem(text, spamAction ? "rating=ALWAYS" : "rating=POSSIBLE");
    // The copy is taken from m_input, not from mail, whose subject is changed just below.
    if (s.spamQuarantine) CopyToQuarantine(text, "spammail", m_input, nullptr);

    FString_G subject;
    subject.SetCStr(TextOf(spamAction ? s.spamTag : s.possibleSpamTag));
    subject.AppendCString(": ");
    subject.AppendCString(mail.GetHeader("Subject", ""));
    mail.SetHeader("Subject", subject.CStr());
    mail.modified = true;

    // A proxy relays the mail to its own client: it can neither drop nor
    // re-address it, so both become a tag there.
    if (action == kSpamActionRedirect && *redirect != 0 && !m_cannotDrop) {
        char* item = g_SharedEmptyString;
        // Redirecting to the only recipient would change nothing, so the envelope lines stay as
        // they are. With two or more recipients the redirect is carried out even if the address is
        // one of them, because the others must be taken out.
        if (m_envelope != nullptr && m_envelope->recipients.count == 1 && m_envelope->IsRecipient(redirect)) {
            AppendFormatCString(&item, "redirect-ignore=%s(same-recipient)", redirect);
        } else {
            AppendFormatCString(&item, "redirect-to=%s", redirect);
            RedirectMail(redirect);
        }
        AppendItem(text, item);
        FreeHeapString(&item);
        return;
    }
    if (action == kSpamActionBlock && !m_cannotDrop) {
        AppendItem(text, "drop-mail");
        *keep = false;
        return;
    }
    AppendItem(text, "mark-mail");
}

// Replaces all "RCPT-TO:" lines of the header block by a single one for address. The removed
// recipients are listed in bodyNotice. m_envelope is not touched, so PostReportEvents still
// reports the original recipients.
void CSmtpScannerCore::RedirectMail(const char* address) {
    CMyStringListT& block = mail.headerBlock;
    CMyStringListT::Node* next = nullptr;
    for (CMyStringListT::Node* line = block.head; line != nullptr; line = next) {
        // The successor is fetched before the line may be removed, since the node cannot be used
        // after RemoveAt.
        next = line->next;
        if (IndexOfPrefixNoCase(line->Text(), "RCPT-TO:", nullptr) != 0) continue;
        char safe[1024];
        // Skips the 8 characters of "RCPT-TO:" and escapes the address, which comes from the
        // mail's envelope, for use in the notice.
        EncodeHtmlSpecials(safe, line->Text() + 8, sizeof safe);
        AppendFormatCString(&bodyNotice, "rcpt to:%s\r\n", safe);
        block.RemoveAt(line);
    }
    FString_G line;
    line.SetCStr("RCPT-TO:");
    line.AppendCString(address);
    if (block.tail == nullptr) {
        block.AddTail(line.CStr());
    } else {
        // The new line goes in front of the last one, so the line that ends the block keeps its
        // place.
        block.InsertBefore(block.tail, line.CStr());
    }
    mail.modified = true;
    blocked = 1;
}

// Builds values such as "Yes, hits=7.3 required=5.0, spamd 7.3(1)". Classifications 0 and -1 both
// read "No"; the number in brackets tells them apart.
void CSmtpScannerCore::SetSpamHeaders(int classification, float score, float required, const char* tests) {
    FString_G value;
    value.Format("%s, hits=%.1f required=%.1f, %s(%d)", classification >= 1 ? "Yes" : "No", score, required, tests,
                 classification);
    mail.SetHeader("X-Spam-Status", value.CStr());
    mail.SetHeader("X-Spam-Flag", classification > 0 ? "YES" : "NO");
    char stars[17] = {};
    // One star per full point: 7.9 gives 7, anything below 1.0 none. The cap of 16 leaves the last
    // byte of stars as terminator.
    const int count = score < 1.0f ? 0 : (score >= 16.0f ? 16 : static_cast<int>(score));
    memset(stars, '*', static_cast<size_t>(count));
    mail.SetHeader("X-Spam-Level", stars);
    mail.modified = true;
}

// Returns false only for an unknown name; a known variable without data yields an empty text, or 0
// for "sigid". The finding and file name come from m_templateJob and m_templateName, which must be
// set before the template is expanded.
bool CSmtpScannerCore::ResolveTemplateVar(const char* name, u32 length, FString& value) {
    static const char* const kNames[] = {"filename", "signame", "sigid", "status", "action", "link"};
    int which = -1;
    // name is measured by length, not by a terminator; comparing lengths first keeps "sig" from
    // matching "sigid".
    for (int i = 0; i < 6; i++)
        if (strlen(kNames[i]) == length && strncasecmp(kNames[i], name, length) == 0) which = i;
    const ScanResult* result = m_templateJob != nullptr ? &m_templateJob->result : nullptr;
    const char* key = nullptr;
    switch (which) {
        case 0: value.SetCStr(m_templateName != nullptr ? m_templateName : ""); return true;
        case 1: value.SetCStr(result != nullptr && result->name.Length() > 0 ? TextOf(result->name) : ""); return true;
        case 2: value.Format("%u", result != nullptr ? result->signatureId : 0); return true;
        case 3: key = "VSCAN_FOUND"; break;
        case 4: key = result != nullptr && (result->flags & kScanResultRemoved) ? "VSCAN_VREMOVED" : "VSCAN_AREMOVED"; break;
        case 5: value.AssignFString(link); return true;
        default: return false;
    }
    // Only "status" and "action" get here, with key set. The snapshot is held until value has been
    // filled, because the text is reached through it.
    ConfigSnapshot* current = ConfigSnapshot::AcquireCurrent();
    const AccessControl* access = current != nullptr ? static_cast<const AccessControl*>(current->accessControl) : nullptr;
    value.SetCStr(access != nullptr && access->defaultTexts != nullptr ? access->defaultTexts->GetString(key, "") : "");
    ConfigSnapshot::ReleaseRef(current);
    return true;
}

// Needs the final rating and counters, so it belongs after the scan and the spam check. Without a
// report store or an envelope nothing is posted.
void CSmtpScannerCore::PostReportEvents() {
    ReportStoreBase* store = ReportStoreBase::Instance();
    if (store == nullptr || m_envelope == nullptr) return;
    static const char* const kRatings[] = {"HAM", "PSPAM", "SPAM"};
    // rating is the index, as set by MarkSpam: 1 for possible spam, 2 for spam. A value outside
    // the table is reported as "HAM".
    const char* ratingText = kRatings[rating < 3 ? rating : 0];
    const i64 now = time(nullptr);
    const i64 size = static_cast<i64>(mailSize);
    // An outbound mail is one event under its sender; any other direction gives one event per
    // recipient, so a mail to three recipients is posted three times.
    if (direction == 1) {
        store->PostSmtp(now, size, blockedAttachments != 0, infectedParts != 0, blocked != 0,
                        m_envelope->mailFrom.CStr(), ratingText, "OUTBOUND");
        return;
    }
    for (const CMyStringListT::Node* r = m_envelope->recipients.head; r != nullptr; r = r->next)
        store->PostSmtp(now, size, blockedAttachments != 0, infectedParts != 0, blocked != 0, r->Text(), ratingText,
                        "INBOUND");
}
