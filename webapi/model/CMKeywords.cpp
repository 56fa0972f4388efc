/*
 * Holds the word tables behind the keyword value nodes and the lookups that test text against
 * them. The macro gives each class its own constant table, and the base class reaches it through
 * the virtual Keywords(), so one IsKeyword and one Validate serve the classes that do not replace
 * them. The lookups end in FindKeywordIndex, a case-blind linear scan. Null and empty text count
 * as acceptable for a value but are never found in a table, so callers deal with them before they
 * look at the index. The spam-rule field adds a static lookup that needs no node and returns the
 * table's own spelling.
 */
#include "webapi/model/CMKeywords.h"

#include <strings.h>

#include "webapi/result/WebApiException.h"

namespace ConfModel {

// The tables are constant data: nothing is built at run time, so two
// sessions that use a class for the first time together share it safely.
#define VX_KEYWORDS(Name, Message, ...)                                                   \
    namespace {                                                                           \
    constexpr const char* k##Name##Words[] = {__VA_ARGS__};                               \
    }                                                                                     \
    const KeywordTable Name::kTable = {Message, k##Name##Words,                           \
                                       sizeof(k##Name##Words) / sizeof(k##Name##Words[0])};

// The result is signed because 0 is a valid hit: test it with >= 0, not for truth. Whole strings
// are compared with no trimming, so "deny" and "DENY" both give 1 in the RuleResult table, while
// "deny " gives -1.
i32 FindKeywordIndex(const KeywordTable& table, const char* text) {
    // strcasecmp must not be given a null pointer, so null is answered here as not found.
    if (text == nullptr) return -1;
    for (u32 i = 0; i < table.count; ++i)
        if (strcasecmp(table.words[i], text) == 0) return static_cast<i32>(i);
    return -1;
}

// Empty text needs its own test because no table holds an empty word, so the scan alone would
// reject it. Keywords() picks the table of the concrete class.
bool CMKeyword::IsKeyword(const char* text) const {
    return text == nullptr || text[0] == 0 || FindKeywordIndex(Keywords(), text) >= 0;
}

void CMKeyword::Validate(const char* value) {
    // Null passes IsKeyword, so value is a real, non-empty string whenever the exception is built
    // from it.
    if (!IsKeyword(value)) throw WebApi::Exception(WebApi::Result::ValidationFailed, "", Keywords().name, value);
}

// There are three outcomes, and callers must check for null before reading the text. For example,
// "SUBJECT" matches index 12 and returns "subject". The pointer refers to constant static data, so
// it stays valid and must not be freed.
const char* CMSpamRuleField::FindKeyword(const char* text) {
    if (text == nullptr || text[0] == 0) return "";
    i32 index = FindKeywordIndex(kTable, text);
    return index < 0 ? nullptr : kTable.words[index];
}

// Compares with null rather than testing for an empty result, since "" is the accepted answer for
// empty or null text.
void CMSpamRuleField::Validate(const char* value) {
    if (FindKeyword(value) == nullptr)
        throw WebApi::Exception(WebApi::Result::ValidationFailed, "", kTable.name, value);
}

// Each line defines the kTable its class declares in the header; a declared class without a line
// here fails to link once its table is used. The count follows from the array, so adding a word
// needs no other change: "allow", "deny" gives 2. An index is only a position, not a meaning: in
// DaysOfWeek the word "6" has index 3.
VX_KEYWORDS(CMAlertEventFlags, "AlertEventFlags", "update", "virusfound", "lowdiskspace", "vdbupdate", "error")
VX_KEYWORDS(CMAlertType, "AlertType", "logfile", "email")
VX_KEYWORDS(CMAttachmentFilterListPriority, "AttachmentFilterListPriority", "white", "black")
VX_KEYWORDS(CMAutoReportingPeriod, "AutoReportingPeriod", "week", "month")
VX_KEYWORDS(CMContenttypeSource, "ContenttypeSource", "predefined", "custom")
VX_KEYWORDS(CMContenttypes, "Contenttypes", "all", "archive", "executeable", "office", "pdf", "audio", "video",
            "word", "excel", "powerpoint", "visio")
VX_KEYWORDS(CMDataSizePostfix, "DataSizePostfix", "k", "m", "g")
VX_KEYWORDS(CMDaysOfWeek, "DaysOfWeek", "1", "2", "3", "6", "5", "4", "7")
VX_KEYWORDS(CMFlagInherited, "FlagInherited", "no", "yes", "inherit")
VX_KEYWORDS(CMGreylistIgnoreType, "GreylistIgnoreType", "mail", "domain", "ipmask")
VX_KEYWORDS(CMLogInterval, "LogInterval", "week", "day")
VX_KEYWORDS(CMNetworkAuthenticationType, "NetworkAuthenticationType", "set", "ldap", "proxy", "negotiate",
            "lockpage", "datacollector")
VX_KEYWORDS(CMNetworkRuleType, "NetworkRuleType", "subnet", "network_group")
VX_KEYWORDS(CMPermissionCriterionType, "PermissionCriterionType", "urlfiltercat", "country", "url", "urllist",
            "file", "contenttypelist", "all", "continent", "filelist")
VX_KEYWORDS(CMRemoteManagerAuthMode, "RemoteManagerAuthMode", "internal_user", "ldap_group")
VX_KEYWORDS(CMReportChart, "ReportChart", "pie", "bar", "line", "table")
VX_KEYWORDS(CMReportFilterBlocked, "ReportFilterBlocked", "notblocked", "blocked")
VX_KEYWORDS(CMReportFilterInfected, "ReportFilterInfected", "infected", "notinfected")
VX_KEYWORDS(CMReportHttpFilterDetail, "ReportHttpFilterDetail", "urlcat", "country", "continent", "infected",
            "notinfected", "contenttype", "permissionset", "url", "transferlimit")
VX_KEYWORDS(CMReportHttpFilterFlagGroup, "ReportHttpFilterFlagGroup", "all", "blocked", "details")
VX_KEYWORDS(CMReportHttpFilterGroup, "ReportHttpFilterGroup", "all", "all_customers_nwgroup_param",
            "all_customers_subnet_param", "all_domain_param", "all_nwgroup_param", "all_srcip_param",
            "all_subnet_param", "all_tld_param", "top_domain", "top_domain_permissionset_param",
            "top_domain_srcip_param", "top_domain_subnet_param", "top_nwgroup", "top_permissionset", "top_srcip",
            "top_subnet", "top_subnet_nwgroup_param", "top_tld", "top_tld_nwgroup_param",
            "top_tld_permissionset_param", "top_tld_srcip_param", "top_tld_subnet_param",
            "all_permissionset_param")
VX_KEYWORDS(CMReportShapeBar, "ReportShapeBar", "hor", "horstack", "vert", "vertstack")
VX_KEYWORDS(CMReportShapePie, "ReportShapePie", "fill", "empty", "slice")
VX_KEYWORDS(CMReportSmtpFilterDetail, "ReportSmtpFilterDetail", "spf", "grey", "spam", "pspam", "ham")
VX_KEYWORDS(CMReportSmtpFilterDirection, "ReportSmtpFilterDirection", "out", "in", "all")
VX_KEYWORDS(CMReportSmtpFilterFlagGroup, "ReportSmtpFilterFlagGroup", "all", "blocked", "details", "infected")
VX_KEYWORDS(CMReportSmtpFilterGroup, "ReportSmtpFilterGroup", "all", "all_mailbox_param", "top_mailbox")
VX_KEYWORDS(CMReportSummarizeBy, "ReportSummarizeBy", "number", "data_size")
VX_KEYWORDS(CMReportTimeUnit, "ReportTimeUnit", "hour", "day", "week", "month", "year", "quarter")
VX_KEYWORDS(CMRuleResult, "RuleResult", "allow", "deny")
VX_KEYWORDS(CMSmtpRouteDirection, "SmtpRouteDirection", "inbound", "outbound", "default")
VX_KEYWORDS(CMSmtpRouteForwarding, "SmtpRouteForwarding", "mx", "static")
VX_KEYWORDS(CMSmtpRouteType, "SmtpRouteType", "client_ip", "target_domain", "ldap", "mailbox_file")
VX_KEYWORDS(CMSpamFilterAction, "SpamFilterAction", "markonly", "redirect", "block")
VX_KEYWORDS(CMSpamRuleField, "SpamRuleField", "emptyfrom", "emptysubject", "emptyto", "envelopfrom", "envelopto",
            "from", "mailtext", "nofromline", "notoline", "novalidaddrfrom", "novalidaddrto", "onlyhtmltext",
            "subject", "to", "toandfromequal")
VX_KEYWORDS(CMSpamRuleResult, "SpamRuleResult", "never", "always", "possible")
VX_KEYWORDS(CMTimeControl, "TimeControl", "none", "weekdays", "time_range", "weekdays_and_time_range")
VX_KEYWORDS(CMVirusFilterEmailAction, "VirusFilterEmailAction", "deleteitem", "dropemail")
VX_KEYWORDS(CMWccpRedirectionType, "WccpRedirectionType", "layer2", "gre")

}  // namespace ConfModel
