/*
 * Reads one automatic report from its configuration section and, when run, builds the report page
 * and mails it. Parse fills the entry step by step and stops at the first fault with a text for
 * the log. Run builds one page from the parsed filters and calls Mail once per recipient, so one
 * failed mail does not hold back the rest. Parse must have succeeded before the first Run, and the
 * caller must hold a reference while Run works.
 */
#include "reports/AutoReportingEntry.h"

#include <cstdio>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/text/MailAddress.h"
#include "core/text/TextMatch.h"
#include "reports/ReportStore.h"
#include "service/log/FZvLogD.h"
#include "smtp/postmaster/CPostmasterMail.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

// Why a queued report mail is not sent.
const char kNoRouteReason[] =
    "no mail server is set (messenger/smtpserver) and no SMTP route takes the address; the mail waits in the send "
    "queue until the relay gives it up";

// Splits text at commas; blanks and tabs around an item are dropped, and so
// are empty items.
void SplitList(const char* text, CMyStringListT& items) {
    // Items are cut out as pointer ranges, so " a, ,b " gives "a" and "b". After the last item p
    // moves to the terminating zero, which ends the loop.
    for (const char* p = text != nullptr ? text : ""; *p != 0;) {
        const char* comma = strchr(p, ',');
        const char* end = comma != nullptr ? comma : p + strlen(p);
        const char* a = p;
        const char* b = end;
        while (a < b && (*a == ' ' || *a == '\t'))
            ++a;
        while (b > a && (b[-1] == ' ' || b[-1] == '\t'))
            --b;
        if (b > a) items.AddTail(a, static_cast<u64>(b - a));
        p = comma != nullptr ? comma + 1 : end;
    }
}

// A day number: decimal digits only, within 1..last.
bool ReadDay(const char* text, u32 last, u32& day) {
    // The digit check keeps signs and blanks from atoi, and the length limit keeps it from
    // overflowing. "07" reads as 7, while "0", "+5" and "007" are refused.
    const size_t n = strlen(text);
    if (n == 0 || n > 2 || strspn(text, "0123456789") != n) return false;
    day = static_cast<u32>(atoi(text));
    return day >= 1 && day <= last;
}

} // namespace

AutoReportingEntry::AutoReportingEntry(const char* name, ReportStore& store) : m_store(store) {
    m_name.AssignCStr(name != nullptr ? name : "");
    m_name.CStr();
}

// The atomic decrement yields the new count, so just one caller sees zero even when two threads
// release together. The entry must come from new, and a caller must not use it after giving up its
// reference.
void AutoReportingEntry::Release() {
    if (__atomic_sub_fetch(&m_references, 1, __ATOMIC_SEQ_CST) == 0) delete this;
}

// Call it once on a new entry: filters, recipients and day bits are added without clearing earlier
// ones. After false the entry may be partly filled.
bool AutoReportingEntry::Parse(CCfgTree* section, ConfigSnapshot* snapshot, FString& error) {
    if (section == nullptr) {
        error.SetCStr("empty section");
        return false;
    }
    CMyStringListT items;
    SplitList(section->GetString("REPORTS", ""), items);
    if (items.count == 0) {
        error.SetCStr("no report entries");
        return false;
    }
    for (const CMyStringListT::Node* n = items.head; n != nullptr; n = n->next) {
        Report::Filter* filter = Report::Filter::Create(n->Text(), snapshot);
        if (filter == nullptr) {
            error.Format("report entry not found: %s", n->Text());
            return false;
        }
        if (filter->IsInvalid()) {
            // The filter is not in m_reports yet, so it has to be deleted here.
            delete filter;
            error.Format("report entry invalid (configuration parsing error): %s", n->Text());
            return false;
        }
        if (!m_reports.Add(filter)) {
            error.SetCStr("out of memory");
            return false;
        }
    }

    SplitList(section->GetString("EMAIL", ""), m_recipients);
    if (m_recipients.count == 0) {
        error.SetCStr("no email entries");
        return false;
    }
    for (const CMyStringListT::Node* n = m_recipients.head; n != nullptr; n = n->next)
        if (!IsValidMailbox(n->Text())) {
            error.Format("email entry invalid: %s", n->Text());
            return false;
        }

    // This must come before the days: m_monthly decides both their upper limit and their bit.
    switch (IndexOfPrefixNoCase(section->GetString("PERIOD", ""), "WEEK", "MONTH",
                                static_cast<const char*>(nullptr))) {
    case 0:
        m_monthly = false;
        break;
    case 1:
        m_monthly = true;
        break;
    default:
        error.SetCStr("period configuration invalid");
        return false;
    }

    items.RemoveAll();
    SplitList(section->GetString("DAYS", ""), items);
    if (items.count == 0) {
        error.SetCStr("no day entries");
        return false;
    }
    // Each day sets one bit, so a day named twice counts once. Weekly "1,7" sets bits 1 and 0;
    // monthly "1,31" sets bits 0 and 30.
    for (const CMyStringListT::Node* n = items.head; n != nullptr; n = n->next) {
        u32 day = 0;
        if (!ReadDay(n->Text(), m_monthly ? 31 : 7, day)) {
            error.Format("day entry invalid: %s", n->Text());
            return false;
        }
        // Weekly: 7 (Sunday) is the scheduler's day 0.
        m_dayMask |= m_monthly ? 1u << (day - 1) : 1u << (day % 7);
    }

    const char* time = section->GetString("TIME", "");
    unsigned short hour = 0, minute = 0;
    // Both numbers must be present, each read from at most two digits: "7:5" gives 7 and 5, "7"
    // fails. The range is not checked here, so "25:00" passes and is left for the scheduler to
    // refuse.
    if (sscanf(time, "%02hu:%02hu", &hour, &minute) != 2) {
        error.Format("time entry invalid: %s", time);
        return false;
    }
    m_hour = hour;
    m_minute = minute;
    return true;
}

// True means that Send accepted the mail, not that it can leave; Run asks HasRoute about that.
bool AutoReportingEntry::Mail(const char* recipient, CMyStream& page) {
    CPostmasterMail mail;
    if (mail.AddRecipients(recipient, 1) == 0) return false;
    FString_G subject;
    subject.Format("ZORVEK Kestrane Auto-Reporting: %s", Name());
    if (!mail.Begin(subject.CStr(), 0, false)) return false;
    mail.PrintBody("Reports for '%s':\r\n", Name());
    for (u32 i = 0; i < m_reports.Count(); ++i) {
        const Report::Filter* filter = m_reports.At(i);
        const FString_G& title = filter->Title();
        mail.PrintBody("%s\r\n", title.Length() != 0 ? reinterpret_cast<const char*>(title.Data())
                                                     : filter->Name());
    }
    // All mails of a run share this page, so each one rewinds it before attaching its copy.
    page.Seek(0, 0);
    if (!mail.AttachStreamCopy("report.html", &page, "text/html")) return false;
    return mail.Send();
}

void AutoReportingEntry::Run() {
    g_zvlogGlobal.Print(LOGT_INFO, "AutoReporting: Starting autoreport %s", Name());
    CMyStreamBuf page(65536, CMyStreamBuf::kUnlimited, 0, 0, 0);
    FString_G error;
    if (!m_store.BuildReport(&page, m_reports, error)) {
        g_zvlogGlobal.Print(LOGT_ALERT, "AutoReporting: Could not create report %s (%s)", Name(),
                            error.CStr());
        return;
    }
    // A queued mail is sent only when the relay has a way out for it; the
    // log says which mails wait unsent and why, never "success" for them.
    u32 unsent = 0;
    // Failed mails and queued ones without a route both count as unsent: with three recipients,
    // one of each kind and one with a route, the closing line reports 2 of 3.
    for (const CMyStringListT::Node* n = m_recipients.head; n != nullptr; n = n->next) {
        if (!Mail(n->Text(), page)) {
            ++unsent;
            g_zvlogGlobal.Print(LOGT_ALERT, "AutoReporting: Could not send autoreport %s to %s", Name(), n->Text());
        } else if (CPostmasterMail::HasRoute(n->Text())) {
            g_zvlogGlobal.Print(LOGT_INFO, "AutoReporting: Autoreport %s for %s queued for sending", Name(),
                                n->Text());
        } else {
            ++unsent;
            g_zvlogGlobal.Print(LOGT_WARN, "AutoReporting: Autoreport %s for %s queued, not sent: %s", Name(),
                                n->Text(), kNoRouteReason);
        }
    }
    if (unsent == 0)
        g_zvlogGlobal.Print(LOGT_INFO, "AutoReporting: Successfully processed autoreport %s", Name());
    else
        g_zvlogGlobal.Print(LOGT_WARN, "AutoReporting: Autoreport %s not sent to %u of %u recipients", Name(), unsent,
                            static_cast<u32>(m_recipients.count));
}
