// The SMTP kind of report definitions: all mails, one mailbox or the top
// mailboxes, flagged by rating, infection or blocking, in either direction.

#include <cstdlib>
#include <cstring>

#include "core/text/TextMatch.h"
#include "reports/ReportFilter.h"
#include "reports/ReportKeywords.h"
#include "reports/ReportLines.h"
#include "reports/ReportQuery.h"
#include "streams/config/CCfgTree.h"

namespace Report {

using namespace ReportKeywords;

namespace {

// Positions in kSmtpGroups, and also in the kGroups texts of OverviewText.
enum SmtpGroup { kMailboxParam = 0, kAllMails = 1, kTopMailbox = 2 };

const char* const kRatingWords[] = {"SPF", "GREY", "SPAM", "PSPAM", "HAM", nullptr};
const char* const kInfectedWords[] = {"INFECTED", "NOTINFECTED", nullptr};
const char* const kBlockedWords[] = {"BLOCKED", "NOTBLOCKED", nullptr};
// The position is stored as m_direction: 0 for both ways, 1 for inbound, 2 for outbound.
const char* const kDirectionWords[] = {"ALL", "IN", "OUT", nullptr};
// Entry i must be 1 << i, because BuildQuery tests the flags by shifting and uses i as the row in
// the column tables.
const u32 kRatingBits[] = {0x1, 0x2, 0x4, 0x8, 0x10};
const u32 kTwoBits[] = {0x1, 0x2};

// The first number becomes m_flagKind: 3 all entries, 2 blocking, 1 infection, 0 rating. A list
// that mixes them, such as "SPAM,INFECTED", makes the filter invalid.
const Filter::FlagTrial kTrials[] = {{3, nullptr, nullptr},
                                     {2, kBlockedWords, kTwoBits},
                                     {1, kInfectedWords, kTwoBits},
                                     {0, kRatingWords, kRatingBits}};

// One flag's condition value and column alias, per kind.
struct FlagColumn {
    // Pasted into the SQL as it stands, so text values carry their own quotes and numbers have
    // none.
    const char* value;
    const char* alias;
};
// Rows follow the bits of kRatingBits. The keyword SPF selects the stored rating 'SPF1'.
const FlagColumn kRatingColumns[] = {{"'SPF1'", "smtp_spf1"},
                                     {"'GREY'", "smtp_grey"},
                                     {"'SPAM'", "smtp_spam"},
                                     {"'PSPAM'", "smtp_pspam"},
                                     {"'HAM'", "smtp_ham"}};
const FlagColumn kInfectedColumns[] = {{"1", "smtp_infected"}, {"0", "smtp_notinfected"}};
const FlagColumn kBlockedColumns[] = {{"1", "smtp_blocked"}, {"0", "smtp_notblocked"}};

} // namespace

// As with the HTTP kind, the base constructor replaces this parameter with the "FILTER" section,
// or null when invalid, before ReadOwn uses it.
SMTPFilter::SMTPFilter(const char* name, CCfgTree* section) : Filter(name, "smtp", section, &section) {
    ReadOwn(section);
    m_groupParam.CStr();
}

// The group decides which further key is read: a mailbox name for kMailboxParam, a count for
// kTopMailbox, neither for all mails. FLAG is parsed last, once the rest is known to be complete.
void SMTPFilter::ReadOwn(CCfgTree* section) {
    if (m_invalid || section == nullptr) {
        m_invalid = true;
        return;
    }
    m_direction = IndexOfKeywordPrefix(section->GetString("DIRECTION", ""), kDirectionWords);
    // Matched by prefix, which is why ALL_MAILBOX_PARAM stands before ALL in the table.
    m_group = IndexOfKeywordPrefix(section->GetString("GROUP", ""), kSmtpGroups);
    if (m_group == kMailboxParam) m_groupParam.SetCStr(section->GetString("GROUP_PARAM", ""));
    if (m_group == kTopMailbox) m_groupTop = static_cast<int>(strtol(section->GetString("GROUP_TOP", ""), nullptr, 10));
    // Direction and group are mandatory, the mailbox name must not be empty, and the top count
    // must be at least 1; a missing or non-numeric GROUP_TOP reads as 0 and fails.
    if (m_direction < 0 || m_group < 0 || (m_group == kMailboxParam && m_groupParam.Length() == 0) ||
        (m_group == kTopMailbox && m_groupTop < 1)) {
        m_invalid = true;
        return;
    }
    if (!ParseFlags(section->GetString("FLAG", ""), kTrials, 4, m_flagKind, m_flags)) m_invalid = true;
}

// Chooses the columns as the HTTP kind does: "total" for a ranked list or for all entries,
// otherwise one sum per set flag. Each flag kind sets a compared expression and a table of values,
// and one loop then writes conditions and columns for all kinds.
bool SMTPFilter::BuildQuery(FString& sql, i64 start, i64 end) const {
    if (m_group < 0 || m_group > kTopMailbox) return false;
    ReportQuery q;
    FString_G text;
    q.AddTable("SMTP s");
    text.Format("(timestamp BETWEEN %u AND %u)", static_cast<u32>(start), static_cast<u32>(end));
    q.AddCondition(text.CStr());
    const bool top = m_groupTop > 0;
    // For the top list AddShape is skipped, since grouping by time would split each mailbox over
    // several rows.
    const bool dummy = !top && AddShape(q);
    if (top || m_flagKind == 3) {
        text.Format("SUM(s.%s)%s AS total", SizeColumn(), Divisor());
        q.AddColumn(text.CStr());
    }
    // These stay empty for kind 3, so the loop below does nothing and no flag condition is added.
    const FlagColumn* columns = nullptr;
    int count = 0;
    const char* subject = nullptr;
    if (m_flagKind == 0) {
        q.AddTable("enum_SMTPRating esr");
        q.AddCondition("s.SMTPRating=esr.id");
        columns = kRatingColumns;
        count = 5;
        subject = "esr.value";
    } else if (m_flagKind == 1) {
        // Mails rated SPF1 or GREY are left out altogether, so they count neither as infected nor
        // as not infected.
        q.AddCondition("s.SMTPRating NOT IN (SELECT id FROM enum_SMTPRating WHERE value IN ('SPF1', 'GREY'))");
        columns = kInfectedColumns;
        count = 2;
        subject = "s.Infected";
    } else if (m_flagKind == 2) {
        columns = kBlockedColumns;
        count = 2;
        subject = "s.Blocked";
    }
    FString_G any;
    for (int i = 0; i < count; ++i) {
        // Flags 0x5 take rows 0 and 2 and give "(esr.value='SPF1' OR esr.value='SPAM')", with the
        // columns smtp_spf1 and smtp_spam unless this is a top list.
        if ((m_flags & (1u << i)) == 0) continue;
        any.AppendCString(any.Length() == 0 ? "(" : " OR ");
        any.AppendFormat("%s=%s", subject, columns[i].value);
        if (!top) {
            text.Format("SUM (CASE %s WHEN %s THEN s.%s ELSE 0 END)%s AS %s", subject, columns[i].value, SizeColumn(),
                        Divisor(), columns[i].alias);
            q.AddColumn(text.CStr());
        }
    }
    if (any.Length() != 0) {
        any.AppendChar(')');
        q.AddCondition(any.CStr());
    }
    // Direction 0 needs neither the join nor a condition.
    if (m_direction == 1 || m_direction == 2) {
        q.AddTable("enum_SMTPDirection esd");
        q.AddCondition("s.SMTPDirection=esd.id");
        q.AddCondition(m_direction == 1 ? "esd.value='INBOUND'" : "esd.value='OUTBOUND'");
    }
    if (m_group == kMailboxParam) {
        q.AddCondition("s.Mailbox IN (SELECT id FROM Mailbox WHERE value=?1)");
    } else if (m_group == kTopMailbox) {
        // Groups by the mailbox id and joins Mailbox for the name. The name goes in front of
        // "total", as column 0 must hold the label, and ?2 limits the rows to the bound count.
        q.AddGroupBy("s.Mailbox");
        q.AddOrderBy("total DESC");
        q.AddTable("Mailbox m");
        q.AddCondition("s.Mailbox=m.id");
        q.AddFirstColumn("m.value AS smtp_mailbox");
        q.SetLimit("?2");
    }
    // Folds the range into a single row; if no mail matches, the result is empty rather than a row
    // of NULLs.
    if (dummy) q.AddGroupBy("dummy");
    return q.Build(sql);
}

// At most one of the two values is set, as the mailbox name and the top count belong to different
// groups. The name is bound without a copy, so the filter has to stay alive while the statement
// uses it.
bool SMTPFilter::BindParameters(sqlite3_stmt* statement) const {
    if (m_groupParam.Length() != 0)
        sqlite3_bind_text(statement, 1, SnapshotName(m_groupParam), static_cast<int>(m_groupParam.Length()),
                          SQLITE_STATIC);
    if (m_groupTop <= 0) return false;
    sqlite3_bind_int(statement, 2, m_groupTop);
    return true;
}

void SMTPFilter::OverviewText(FString& html) const {
    Filter::OverviewText(html);
    static const char* const kDirections[] = {"in- and outbound", "inbound", "outbound"};
    const char* direction = m_direction >= 0 && m_direction <= 2 ? kDirections[m_direction] : "n/a";
    // Both marks are removed, so the direction part that the HTTP kind comments out stays visible
    // here.
    html.ReplaceNoCase("%overview_dir_start%", 20, "", 0);
    html.ReplaceNoCase("%overview_direction%", 20, direction, static_cast<u32>(strlen(direction)));
    html.ReplaceNoCase("%overview_dir_end%", 18, "", 0);
    static const char* const kGroups[] = {"Mailbox", "All", "Top mailboxes"};
    FString_G text;
    text.SetCStr(m_group >= 0 && m_group <= 2 ? kGroups[m_group] : "n/a");
    // The count follows the group text, as in "Top mailboxes 10".
    if (m_groupTop > 0) text.AppendFormat(" %i", m_groupTop);
    if (m_groupParam.Length() != 0) {
        // The copy is escaped for HTML; the member keeps the raw name for the query.
        FString_G param(m_groupParam);
        ReportLines::EscapeHtml(param);
        text.AppendChar(' ');
        text.Append(param.Data(), param.Length());
    }
    html.ReplaceNoCase("%overview_group%", 16, text.Data(), text.Length());
    text.SetCStr("");
    if (m_flagKind == 0) {
        static const char* const kAliases[] = {"smtp_spf1", "smtp_grey", "smtp_spam", "smtp_pspam", "smtp_ham"};
        AppendFlagLabels(text, m_flags, kRatingBits, kAliases, 5);
    } else if (m_flagKind == 1) {
        static const char* const kAliases[] = {"smtp_infected", "smtp_notinfected"};
        AppendFlagLabels(text, m_flags, kTwoBits, kAliases, 2);
    } else if (m_flagKind == 2) {
        static const char* const kAliases[] = {"smtp_blocked", "smtp_notblocked"};
        AppendFlagLabels(text, m_flags, kTwoBits, kAliases, 2);
    } else if (m_flagKind == 3) {
        text.AppendCString(LookupReportLabel("smtp_all_entries"));
    }
    html.ReplaceNoCase("%overview_flags%", 16, text.Data(), text.Length());
}

} // namespace Report
