// The HTTP kind of report definitions: groups by domain, top-level domain,
// source address, subnet, network group and permission set, and flags by
// blocking reason or blocked/not blocked.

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

// The numbers are positions in kHttpGroups, which ReadOwn searches, and in kGroupTexts. A new
// group needs the same place in all three, plus a look at the range tests below and at
// ParamCondition.
enum HttpGroup {
    kAll = 0,
    kCustomersNwgroup = 1,
    kCustomersSubnet = 2,
    kDomainParam = 3,
    kNwgroupParam = 4,
    kSrcipParam = 5,
    kSubnetParam = 6,
    kTldParam = 7,
    kTopDomain = 8,
    kTopDomainNwgroup = 9,
    kTopDomainPermissionSet = 10,
    kTopDomainSrcip = 11,
    kTopDomainSubnet = 12,
    kTopNwgroup = 13,
    kTopPermissionSet = 14,
    kTopSrcip = 15,
    kTopSubnet = 16,
    kTopSubnetNwgroup = 17,
    kTopTld = 18,
    kTopTldNwgroup = 19,
    kTopTldPermissionSet = 20,
    kTopTldSrcip = 21,
    kTopTldSubnet = 22,
    kPermissionSetParam = 23,
    kGroupCount = 24,
};

// Covers exactly the groups for which ParamCondition returns a condition. If the two disagree, a
// statement would hold ?1 without a value, or a required GROUP_PARAM would be accepted empty. An
// unknown group (-1) fits none of these three tests.
bool NeedsParam(int g) { return (g >= 1 && g <= 7) || g == 23 || (g >= 9 && g <= 12) || g == 17 || (g >= 19 && g <= 22); }
// Groups 8 to 22 are the ranked lists. They alone read GROUP_TOP, so a positive m_groupTop later
// marks a ranked list.
bool NeedsTop(int g) { return g >= 8 && g <= 22; }
bool IsAddressGroup(int g) { return g == kSrcipParam || g == kTopDomainSrcip || g == kTopTldSrcip; }

// Runs parallel to kReasonBits. URLCAT stands before URL because keywords match by prefix, and the
// shorter word would otherwise catch the longer one.
const char* const kReasonWords[] = {"URLCAT",        "COUNTRY", "CONTINENT",     "INFECTED", "NOTINFECTED",
                                    "CONTENTTYPE",   "PERMISSIONSET", "URL",    "TRANSFERLIMIT", nullptr};
const u32 kReasonBits[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100};
const char* const kBlockedWords[] = {"BLOCKED", "NOTBLOCKED", nullptr};
const u32 kBlockedBits[] = {0x1, 0x2};

// The first number of each trial ends up in m_flagKind: 2 for all entries, 1 for blocked or not, 0
// for single reasons. One list cannot mix kinds, so "BLOCKED,COUNTRY" makes the filter invalid,
// while "BLOCKED,NOTBLOCKED" gives kind 1 with flags 0x3.
const Filter::FlagTrial kTrials[] = {{2, nullptr, nullptr}, {1, kBlockedWords, kBlockedBits}, {0, kReasonWords, kReasonBits}};

// Blocking reasons in the order of their conditions and columns.
struct Reason {
    // The bit as set through kReasonBits, which ties this row to its FLAG keyword.
    u32 bit;
    // Compared with enum_HTTPState.value, so it must match the stored text exactly.
    const char* state;
    // Serves as the column name in the SELECT and as the key of the label in the overview text.
    const char* alias;
};
// Rows are found by bit, not by position, so this order is free to differ from kReasonWords. It
// fixes the order of result columns and overview labels: flags 0x70 give permission set, content
// type, then not infected.
const Reason kReasons[] = {
    {0x1, "BLOCKED_URLCATS", "http_blocked_urlcat"},
    {0x2, "BLOCKED_COUNTRIES", "http_blocked_country"},
    {0x4, "BLOCKED_CONTINENTS", "http_blocked_continent"},
    {0x8, "BLOCKED_INFECTED", "http_blocked_infected"},
    {0x40, "BLOCKED_PERMISSIONSET", "http_blocked_permissionset"},
    {0x20, "BLOCKED_CONTENTTYPE", "http_blocked_contenttype"},
    {0x80, "BLOCKED_URL", "http_blocked_url"},
    {0x100, "BLOCKED_TRANSFERLIMIT", "http_blocked_transferlimit"},
    {0x10, "OK", "http_notinfected"},
};
constexpr int kReasonCount = sizeof kReasons / sizeof kReasons[0];

// Indexed by HttpGroup; OverviewText reads it for each group below kGroupCount.
const char* const kGroupTexts[] = {"All",
                                   "Customers in network group",
                                   "Customers in subnet",
                                   "Domain",
                                   "network group",
                                   "Source IP",
                                   "subnet",
                                   "Top level domain",
                                   "Top domains",
                                   "Top domains for network group",
                                   "Top domains per permission set",
                                   "Top domains per source IP",
                                   "Top domains for subnet",
                                   "Top network group",
                                   "Top permission set",
                                   "Top source IP",
                                   "Top subnets",
                                   "Top subnets for network group",
                                   "Top top level domain",
                                   "Top Top Level Domains for network group",
                                   "Top top level domains per permission set",
                                   "Top top level domains per source IP",
                                   "Top Top Level Domains for subnet",
                                   "Permission set"};

// The restricting condition of a parameter group.
const char* ParamCondition(int g) {
    // Each condition uses ?1, which BindParameters fills with the address or the text. Names are
    // resolved to ids in a sub-select, so no further table is joined, and a name absent from its
    // table selects no rows. Null means the group has no restriction of its own.
    switch (g) {
    case kCustomersNwgroup:
    case kNwgroupParam:
    case kTopDomainNwgroup:
    case kTopTldNwgroup:
    case kTopSubnetNwgroup: return "g.nwgroup=?1";
    case kCustomersSubnet:
    case kSubnetParam:
    case kTopDomainSubnet:
    case kTopTldSubnet: return "g.subnet=?1";
    case kDomainParam: return "h.DestinationDomain IN (SELECT id FROM DestinationDomain WHERE value=?1)";
    case kSrcipParam:
    case kTopDomainSrcip:
    case kTopTldSrcip: return "h.SourceIP=?1";
    case kTldParam: return "h.DestinationTLD IN (SELECT id FROM DestinationTLD WHERE value=?1)";
    case kPermissionSetParam:
    case kTopDomainPermissionSet:
    case kTopTldPermissionSet: return "h.PermissionSet IN (SELECT id FROM PermissionSet WHERE value=?1)";
    default: return nullptr;
    }
}

// Shared part of the ranked lists: one group per key, an optional join that turns an id into its
// name, and a row limit ?2 that BindParameters fills from m_groupTop. The ranking itself comes
// from the "total DESC" order set in BuildQuery.
void AddList(ReportQuery& q, const char* groupBy, const char* table, const char* condition, const char* column) {
    q.AddGroupBy(groupBy);
    if (table != nullptr) q.AddTable(table);
    if (condition != nullptr) q.AddCondition(condition);
    // BuildQuery has added "total" by now, so the label must be put in front of it: readers of the
    // result expect labels in column 0.
    q.AddFirstColumn(column);
    q.SetLimit("?2");
}

void AddDomainList(ReportQuery& q) {
    AddList(q, "h.DestinationDomain", "DestinationDomain d", "h.DestinationDomain=d.id",
            "d.value AS http_destinationdomain");
}

void AddTldList(ReportQuery& q) {
    AddList(q, "h.DestinationTLD", "DestinationTLD d", "h.DestinationTLD=d.id", "d.value AS http_destinationtld");
}

} // namespace

// The base constructor gets the report section and also the address of this parameter, which it
// overwrites with the "FILTER" section. ReadOwn therefore works on the sub-section, or on null
// when the base keys were invalid.
HTTPFilter::HTTPFilter(const char* name, CCfgTree* section) : Filter(name, "http", section, &section) {
    ReadOwn(section);
    // Terminates the text, because SnapshotName later hands out the raw data pointer from const
    // methods.
    m_groupParam.CStr();
}

// Reads GROUP first, since it decides whether GROUP_PARAM and GROUP_TOP are looked at. A key that
// the group does not use is ignored and its member stays empty or 0, which BuildQuery and
// BindParameters rely on.
void HTTPFilter::ReadOwn(CCfgTree* section) {
    if (m_invalid || section == nullptr) {
        m_invalid = true;
        return;
    }
    // Needs the whole name to match: TOP_DOMAIN stands before TOP_DOMAIN_NWGROUP_PARAM in the
    // table, so a prefix match would stop at the wrong group.
    m_group = IndexOfNameNoCase(section->GetString("GROUP", ""), kHttpGroups);
    if (NeedsParam(m_group)) m_groupParam.SetCStr(section->GetString("GROUP_PARAM", ""));
    // An empty or non-numeric value becomes 0 and is rejected by the check below; "10 rows" is
    // read as 10.
    if (NeedsTop(m_group)) m_groupTop = static_cast<int>(strtol(section->GetString("GROUP_TOP", ""), nullptr, 10));
    if (IsAddressGroup(m_group)) {
        u32 hostOrder = 0;
        if (m_groupParam.ParseIPv4At(hostOrder, 0) == 0) {
            // A text that is no address takes the same path as an unknown group and ends as
            // invalid below.
            m_group = -1;
        } else {
            m_address = __builtin_bswap32(hostOrder);
            m_paramIsAddress = true;
        }
    }
    if (m_group < 0 || (NeedsParam(m_group) && m_groupParam.Length() == 0) || (NeedsTop(m_group) && m_groupTop < 1)) {
        m_invalid = true;
        return;
    }
    if (!ParseFlags(section->GetString("FLAG", ""), kTrials, 3, m_flagKind, m_flags)) m_invalid = true;
}

// Assembles the SELECT in one of three forms: a ranked list has a label and "total", a customer
// group has one distinct count, and the others have one sum per set flag or a single "total" for
// all entries. The time range, flags and group parameter restrict the rows in each form.
bool HTTPFilter::BuildQuery(FString& sql, i64 start, i64 end) const {
    if (m_group < 0 || m_group >= kGroupCount) return false;
    ReportQuery q;
    FString_G text;
    // The LEFT JOIN keeps requests whose address lies in no network group; their g columns are
    // NULL.
    q.AddTable("HTTP h LEFT JOIN NWGROUP g ON ( h.SourceIP & g.netmask = g.ipmask & g.netmask  ) ");
    text.Format("(timestamp BETWEEN %u AND %u)", static_cast<u32>(start), static_cast<u32>(end));
    q.AddCondition(text.CStr());
    const bool top = m_groupTop > 0;
    // A ranked list is grouped by its label, so the time grouping or dummy column of AddShape must
    // not be added to it.
    const bool dummy = !top && AddShape(q);
    const bool customers = m_group == kCustomersNwgroup || m_group == kCustomersSubnet;
    // A ranked list needs "total" to sort by, whatever its flags; there the flags merely restrict
    // the rows. Customer groups count instead of summing.
    if (!customers && (top || m_flagKind == 2)) {
        // Without a size unit this gives "SUM(h.num) AS total"; with unit M it gives
        // "SUM(h.size)/1048576 AS total".
        text.Format("SUM(h.%s)%s AS total", SizeColumn(), Divisor());
        q.AddColumn(text.CStr());
    }
    const bool flagColumns = !customers && !top;
    if (m_flagKind == 0 || m_flagKind == 1) {
        q.AddTable("enum_HTTPState ehs");
        q.AddCondition("h.HTTPState=ehs.id");
        FString_G any;
        // Opens the bracket at the first condition and joins later ones with OR. The bracket is
        // closed after the flags are handled.
        auto addCondition = [&](const char* condition) {
            any.AppendCString(any.Length() == 0 ? "(" : " OR ");
            any.AppendCString(condition);
        };
        if (m_flagKind == 0) {
            // Flags 0x9 yield "(ehs.value='BLOCKED_URLCATS' OR ehs.value='BLOCKED_INFECTED')" and,
            // outside ranked and customer groups, one sum for each of the two states.
            for (const Reason& r : kReasons) {
                if ((m_flags & r.bit) == 0) continue;
                text.Format("ehs.value='%s'", r.state);
                addCondition(text.CStr());
                if (flagColumns) {
                    text.Format("SUM (CASE ehs.value WHEN '%s' THEN h.%s ELSE 0 END)%s AS %s", r.state, SizeColumn(),
                                Divisor(), r.alias);
                    q.AddColumn(text.CStr());
                }
            }
        } else {
            // Blocked means every state other than OK, so a state added to the store counts here
            // without a change to this code.
            if ((m_flags & 0x1) != 0) {
                addCondition("ehs.value!='OK'");
                if (flagColumns) {
                    text.Format("SUM (CASE ehs.value WHEN 'OK' THEN 0 ELSE h.%s END)%s AS http_blocked", SizeColumn(),
                                Divisor());
                    q.AddColumn(text.CStr());
                }
            }
            if ((m_flags & 0x2) != 0) {
                addCondition("ehs.value='OK'");
                if (flagColumns) {
                    text.Format("SUM (CASE ehs.value WHEN 'OK' THEN h.%s ELSE 0 END)%s AS http_notblocked", SizeColumn(),
                                Divisor());
                    q.AddColumn(text.CStr());
                }
            }
        }
        // With no condition collected, an empty bracket would be a syntax error in the SQL.
        if (any.Length() != 0) {
            any.AppendChar(')');
            q.AddCondition(any.CStr());
        }
    }
    if (top) q.AddOrderBy("total DESC");

    // Counts distinct pairs of timestamp and address. Several rows of one address with the same
    // timestamp count once, but the same address at two timestamps counts twice.
    if (customers) q.AddColumn("COUNT (DISTINCT (h.timestamp || '-' || h.sourceip)) AS http_customers");
    if (const char* condition = ParamCondition(m_group)) q.AddCondition(condition);
    switch (m_group) {
    case kTopDomain:
    case kTopDomainNwgroup:
    case kTopDomainPermissionSet:
    case kTopDomainSrcip:
    case kTopDomainSubnet: AddDomainList(q); break;
    case kTopTld:
    case kTopTldNwgroup:
    case kTopTldPermissionSet:
    case kTopTldSrcip:
    case kTopTldSubnet: AddTldList(q); break;
    case kTopNwgroup:
        // Requests without a network group share the NULL key, so they form one row, labelled
        // 'none'.
        AddList(q, "g.nwgroup", nullptr, nullptr,
                "(CASE WHEN g.nwgroup IS NULL THEN 'none' ELSE g.nwgroup END) as http_nwgroup");
        break;
    case kTopPermissionSet:
        AddList(q, "h.PermissionSet", "PermissionSet p", "h.PermissionSet=p.id", "p.value AS http_permissionset");
        break;
    case kTopSrcip:
        // Writes the address from the lowest byte up: 0x0A01A8C0 gives 192.168.1.10.
        AddList(q, "h.SourceIP", nullptr, nullptr,
                "(h.SourceIP & 255) || '.' || ((h.SourceIP>>8) & 255) || '.' || ((h.SourceIP>>16) & 255) || '.' || "
                "((h.SourceIP>>24) & 255) AS http_sourceip");
        break;
    case kTopSubnet:
        AddList(q, "g.subnet", nullptr, nullptr,
                "(CASE WHEN g.subnet IS NULL THEN 'unknown' ELSE g.subnet END) as http_subnet");
        break;
    // The condition on g.nwgroup already drops the requests that the LEFT JOIN left unmatched, so
    // no substitute label is needed.
    case kTopSubnetNwgroup: AddList(q, "g.subnet", nullptr, nullptr, "g.subnet as http_subnet"); break;
    default: break;
    }
    // Grouping by the constant leaves one row for the whole range, and no row at all when nothing
    // matches; a plain aggregate would return a row of NULLs.
    if (dummy) q.AddGroupBy("dummy");
    return q.Build(sql);
}

bool HTTPFilter::BindParameters(sqlite3_stmt* statement) const {
    if (m_paramIsAddress)
        sqlite3_bind_int(statement, 1, static_cast<int>(m_address));
    else if (m_groupParam.Length() != 0)
        sqlite3_bind_text(statement, 1, SnapshotName(m_groupParam), static_cast<int>(m_groupParam.Length()),
                          SQLITE_STATIC);
    if (m_groupTop <= 0) return false;
    // The index stays 2 even for lists without a parameter, as the SQL numbers its parameters
    // explicitly.
    sqlite3_bind_int(statement, 2, m_groupTop);
    return true;
}

void HTTPFilter::OverviewText(FString& html) const {
    Filter::OverviewText(html);
    // HTTP reports have no direction, so the start and end marks become an HTML comment that hides
    // the part of the page between them.
    html.ReplaceNoCase("%overview_dir_start%", 20, "<!--", 4);
    html.ReplaceNoCase("%overview_direction%", 20, "", 0);
    html.ReplaceNoCase("%overview_dir_end%", 18, "-->", 3);
    FString_G text;
    if (m_groupTop > 0) text.Format(" %i ", m_groupTop);
    text.AppendCString(m_group >= 0 && m_group < kGroupCount ? kGroupTexts[m_group] : "n/a");
    if (m_groupParam.Length() != 0) {
        // Escapes a copy, since the member must keep the raw text that is bound to the query.
        FString_G param(m_groupParam);
        ReportLines::EscapeHtml(param);
        text.AppendCString(" '");
        text.Append(param.Data(), param.Length());
        text.AppendChar('\'');
    }
    html.ReplaceNoCase("%overview_group%", 16, text.Data(), text.Length());
    text.SetCStr("");
    if (m_flagKind == 0) {
        // AppendFlagLabels wants separate arrays, so the table is split here; its order carries
        // over to the labels.
        u32 bits[kReasonCount];
        const char* aliases[kReasonCount];
        for (int i = 0; i < kReasonCount; ++i) {
            bits[i] = kReasons[i].bit;
            aliases[i] = kReasons[i].alias;
        }
        AppendFlagLabels(text, m_flags, bits, aliases, kReasonCount);
    } else if (m_flagKind == 1) {
        static const char* const kAliases[] = {"http_blocked", "http_notblocked"};
        AppendFlagLabels(text, m_flags, kBlockedBits, kAliases, 2);
    } else if (m_flagKind == 2) {
        text.AppendCString(LookupReportLabel("http_all_entries"));
    }
    html.ReplaceNoCase("%overview_flags%", 16, text.Data(), text.Length());
}

} // namespace Report
