/*
 * Checks keyword nodes, which take a text only if it is in their class's fixed word list. The
 * tests first send words to single nodes as JSON strings, then ask the word tables directly, and
 * last put one keyword node into a configuration section that is loaded from text and written
 * back. The two ways in differ: a JSON word outside the list is refused with an error and the node
 * keeps its value, while an unknown word in the configuration text quietly gives the default. In
 * the last test one text is shared by the loads, the post and the direct change, so its steps
 * build on each other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApiErrors.h"
#include "TestSchema.h"
#include "webapi/model/CMKeywords.h"
#include "webapi/nodes/ConfigUpdate.h"
#include "webapi/nodes/NodeSeparatedLists.h"

using namespace webapi_test;

namespace {

// Every instance has the same plain function type, so the case table can hold a class as a
// function pointer. The object comes from a bare new and belongs to the caller.
template <class T>
CMKeyword* Make() {
    return new T();
}

// The error answer (or "ok") of a JSON string given to a keyword node.
std::string ApplyString(WebApi::NodeString& node, const std::string& value) {
    WebApi::JsonDocument document;
    // The length is passed along, so the string need not end at a zero byte, and the allocator
    // makes the document hold its own copy of the characters.
    document.SetString(value.data(), static_cast<rapidjson::SizeType>(value.size()), document.GetAllocator());
    return Outcome([&] { node.SetFromJson(WebApi::JsonValueRef(document, &node)); });
}

}  // namespace

TEST(Keywords, EveryClassTakesItsWordsInAnyCaseAndNamesItselfWhenRefusing) {
    struct Case {
        CMKeyword* (*make)();
        const char* name;
        const char* word;  // a keyword in a case of its own
    } cases[] = {
        {Make<CMAlertEventFlags>, "AlertEventFlags", "LowDiskSpace"},
        {Make<CMAlertType>, "AlertType", "EMAIL"},
        {Make<CMAttachmentFilterListPriority>, "AttachmentFilterListPriority", "Black"},
        {Make<CMAutoReportingPeriod>, "AutoReportingPeriod", "Month"},
        {Make<CMContenttypeSource>, "ContenttypeSource", "Custom"},
        {Make<CMContenttypes>, "Contenttypes", "Executeable"},
        {Make<CMDataSizePostfix>, "DataSizePostfix", "G"},
        {Make<CMDaysOfWeek>, "DaysOfWeek", "7"},
        {Make<CMFlagInherited>, "FlagInherited", "Inherit"},
        {Make<CMGreylistIgnoreType>, "GreylistIgnoreType", "IpMask"},
        {Make<CMLogInterval>, "LogInterval", "Week"},
        {Make<CMNetworkAuthenticationType>, "NetworkAuthenticationType", "DataCollector"},
        {Make<CMNetworkRuleType>, "NetworkRuleType", "Network_Group"},
        {Make<CMPermissionCriterionType>, "PermissionCriterionType", "ContentTypeList"},
        {Make<CMRemoteManagerAuthMode>, "RemoteManagerAuthMode", "LDAP_GROUP"},
        {Make<CMReportChart>, "ReportChart", "Table"},
        {Make<CMReportFilterBlocked>, "ReportFilterBlocked", "NotBlocked"},
        {Make<CMReportFilterInfected>, "ReportFilterInfected", "NotInfected"},
        {Make<CMReportHttpFilterDetail>, "ReportHttpFilterDetail", "TransferLimit"},
        {Make<CMReportHttpFilterFlagGroup>, "ReportHttpFilterFlagGroup", "Details"},
        {Make<CMReportHttpFilterGroup>, "ReportHttpFilterGroup", "Top_Tld_Subnet_Param"},
        {Make<CMReportShapeBar>, "ReportShapeBar", "VertStack"},
        {Make<CMReportShapePie>, "ReportShapePie", "Slice"},
        {Make<CMReportSmtpFilterDetail>, "ReportSmtpFilterDetail", "PSpam"},
        {Make<CMReportSmtpFilterDirection>, "ReportSmtpFilterDirection", "In"},
        {Make<CMReportSmtpFilterFlagGroup>, "ReportSmtpFilterFlagGroup", "Infected"},
        {Make<CMReportSmtpFilterGroup>, "ReportSmtpFilterGroup", "Top_Mailbox"},
        {Make<CMReportSummarizeBy>, "ReportSummarizeBy", "Data_Size"},
        {Make<CMReportTimeUnit>, "ReportTimeUnit", "Quarter"},
        {Make<CMRuleResult>, "RuleResult", "Deny"},
        {Make<CMSmtpRouteDirection>, "SmtpRouteDirection", "Default"},
        {Make<CMSmtpRouteForwarding>, "SmtpRouteForwarding", "Static"},
        {Make<CMSmtpRouteType>, "SmtpRouteType", "Mailbox_File"},
        {Make<CMSpamFilterAction>, "SpamFilterAction", "Block"},
        {Make<CMSpamRuleField>, "SpamRuleField", "ToAndFromEqual"},
        {Make<CMSpamRuleResult>, "SpamRuleResult", "Possible"},
        {Make<CMTimeControl>, "TimeControl", "Weekdays_And_Time_Range"},
        {Make<CMVirusFilterEmailAction>, "VirusFilterEmailAction", "DropEmail"},
        {Make<CMWccpRedirectionType>, "WccpRedirectionType", "Layer2"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<CMKeyword> node(c.make());
        // This name differs from every class name in the table, so the refusal below shows that
        // the error carries the name of the word list and not the name of the node.
        node->SetName("field");
        EXPECT_STREQ(node->Keywords().name, c.name);
        EXPECT_EQ(ApplyString(*node, c.word), "ok") << c.name;
        EXPECT_STREQ(node->GetValueText().CStr(), c.word) << c.name;  // the case given is kept
        // One letter too many makes a near miss, such as "EMAILs" or "7s". It would pass if the
        // lookup compared only the beginning of the text.
        const std::string near = std::string(c.word) + "s";
        // For the alert type the expected answer is
        // {"msg":"ValidationFailed","params":["AlertType","EMAILs"]}: the list's name first, then
        // the refused text as it was given.
        EXPECT_EQ(ApplyString(*node, near),
                  std::string(R"({"msg":"ValidationFailed","params":[")") + c.name + "\",\"" + near + "\"]}")
            << c.name;
        EXPECT_STREQ(node->GetValueText().CStr(), c.word) << c.name << ": a refused value changes nothing";
    }
}

TEST(Keywords, WordListsAcceptExactlyTheirWords) {
    const std::vector<std::string> groups = {
        "all", "all_customers_nwgroup_param", "all_customers_subnet_param", "all_domain_param",
        "all_nwgroup_param", "all_srcip_param", "all_subnet_param", "all_tld_param", "top_domain",
        "top_domain_permissionset_param", "top_domain_srcip_param", "top_domain_subnet_param", "top_nwgroup",
        "top_permissionset", "top_srcip", "top_subnet", "top_subnet_nwgroup_param", "top_tld",
        "top_tld_nwgroup_param", "top_tld_permissionset_param", "top_tld_srcip_param", "top_tld_subnet_param",
        "all_permissionset_param"};
    CMReportHttpFilterGroup group;
    for (const auto& word : groups) EXPECT_TRUE(group.IsKeyword(word.c_str())) << word;
    // The loop shows that the 23 words are accepted. The equal count shows that the table has no
    // further entry, so a word added to the table must be added here too.
    EXPECT_EQ(CMReportHttpFilterGroup::kTable.count, groups.size());
    EXPECT_FALSE(group.IsKeyword("top_domain_nwgroup_param"));  // named in comments, never a keyword

    CMDaysOfWeek days;
    // The empty text is a word of this list. Days are compared as text and not as numbers, which
    // is why "01" and " 1" are refused below although both read as 1.
    for (const char* day : {"1", "2", "3", "4", "5", "6", "7", ""}) EXPECT_TRUE(days.IsKeyword(day)) << day;
    for (const char* day : {"0", "8", "Mon", "01", " 1"}) EXPECT_FALSE(days.IsKeyword(day)) << day;

    // The result is the table's own spelling, not the caller's. A null pointer means no match,
    // while an empty result is a match on the empty word, so callers have to test for null and not
    // for emptiness.
    EXPECT_STREQ(CMSpamRuleField::FindKeyword("MailText"), "mailtext");
    EXPECT_STREQ(CMSpamRuleField::FindKeyword(""), "");
    EXPECT_EQ(CMSpamRuleField::FindKeyword("mail:text"), nullptr);
    CMSpamRuleField field;
    field.SetName("field");
    EXPECT_EQ(ApplyString(field, "mail:text"), R"({"msg":"ValidationFailed","params":["SpamRuleField","mail:text"]})");
}

TEST(Keywords, ConfigurationTextFallsBackToTheDefaultAndJsonIsChecked) {
    CMConfig root(kNoChildren);
    root.SetName("config");
    root.BindConfig();
    auto* log = AddChild<CMLog_Global>(&root, "log_global");
    // The section stands in the text under this key, while the JSON answer further down uses the
    // node name log_global.
    log->SetKey("LOG_GLOBAL");
    auto* timespan = AddChild<CMLogInterval>(log, "timespan");
    timespan->SetDefault("week");
    CMyStringListT text;
    // Replaces the whole text and loads the model again, so each call shows what that
    // configuration alone gives, whatever value the node held before.
    auto loadFrom = [&](const std::string& config) {
        SetText(text, config);
        LoadModel(root, text);
        return std::string(timespan->GetValueText().CStr());
    };
    EXPECT_EQ(loadFrom("<LOG_GLOBAL>\n\ttimespan DAY\n</LOG_GLOBAL>\n"), "DAY");
    // "monthly" is not in the list. The load does not fail over it, and the node reads as the
    // default, just as it does for the line without a value below.
    EXPECT_EQ(loadFrom("<LOG_GLOBAL>\n\ttimespan monthly\n</LOG_GLOBAL>\n"), "week");
    EXPECT_EQ(loadFrom("<LOG_GLOBAL>\n\ttimespan\n</LOG_GLOBAL>\n"), "week");

    // The text is not trimmed before the lookup, so a leading blank makes it another word, even
    // though "week" itself is the default.
    EXPECT_EQ(ApplyString(*timespan, " week"), R"({"msg":"ValidationFailed","params":["LogInterval"," week"]})");
    // POSTed to the section: the value is written as given.
    EXPECT_EQ(PostJson(*log, text, R"({"timespan":"Week"})").result, &WebApi::Result::Ok);
    // The text still holds the bare timespan line of the last load. The post fills that line in
    // place and does not add a second one.
    EXPECT_EQ(Joined(text), "<LOG_GLOBAL>\n\ttimespan Week\n</LOG_GLOBAL>\n");
    EXPECT_EQ(GetJson(root, text).body, R"({"log_global":{"timespan":"Week"}})");
    // An empty value is taken unchecked; the next load shows the default.
    WebApi::JsonDocument empty;
    empty.Parse(R"("")");
    {
        // Modify is called on the node itself here, so the text it changes has to be named by a
        // scope around the call.
        WebApi::RequestScope scope(&text);
        EXPECT_EQ(timespan->Modify(empty).result, &WebApi::Result::Ok);
    }
    // The line stays with its key alone and is not removed. The node then reads as empty, not as
    // "week", until the text is loaded again.
    EXPECT_EQ(Joined(text), "<LOG_GLOBAL>\n\ttimespan\n</LOG_GLOBAL>\n");
    EXPECT_STREQ(timespan->GetValueText().CStr(), "");
    EXPECT_EQ(loadFrom(Joined(text)), "week");
}
