/*
 * Checks the model nodes as their constructors leave them, before a configuration text is loaded.
 * One test compares a new permission rule's children by name, pointer, parent and required state,
 * and a second hands single JSON values to those children and compares the outcome as text. The
 * last test does the same for a bare container that is filled by hand. Since no text is loaded,
 * the values seen here come from construction, from SetDefault or from the JSON given in the test.
 */
#include <gtest/gtest.h>

#include <string>

#include "ApiErrors.h"
#include "TestSchema.h"
#include "webapi/model/CMContainers.h"

using namespace webapi_test;

namespace {

std::string ChildName(const WebApi::Node* node, u64 index) {
    // The cast is there because a const node hands out its name as const, while the test calls
    // CStr on a non-const string.
    return const_cast<FString_G&>(node->ChildAt(index)->Name()).CStr();
}

// The outcome of one JSON value given to a child of the rule.
std::string Give(CMPermissionRule& rule, const char* child, const char* json) {
    auto* node = dynamic_cast<WebApi::NodeConf*>(rule.FindChild(child));
    // A misspelt or unsuitable child becomes an outcome text that matches no expected one, so the
    // case fails with a readable message and no null pointer is used.
    if (node == nullptr) return std::string("no child ") + child;
    WebApi::JsonDocument document;
    document.Parse(json);
    CMyStringListT text;
    WebApi::RequestScope scope(&text);
    // Outcome turns the call into text: "ok" when it returns, or the msg and params of the
    // refusal, which lets the table below compare both kinds alike.
    return Outcome([&] { node->SetFromJson(WebApi::JsonValueRef(document, node)); });
}

}  // namespace

TEST(ModelBuilder, NewPermissionRuleHasItsFourteenChildrenInOrder) {
    CMPermissionRule rule;
    const char* names[] = {"result",   "days",    "time",      "browser_list", "alternating_id",
                           "filelist", "file",    "country",   "continent",    "urllist",
                           "url",      "contenttypelist", "urlfiltercat", "time_control"};
    // The count is asserted, not just expected, because the loops below index the children and the
    // names with the same i.
    ASSERT_EQ(rule.ChildCount(), std::size(names));
    for (u64 i = 0; i < std::size(names); ++i) EXPECT_EQ(ChildName(&rule, i), names[i]) << i;
    // The direct pointers name the same children.
    const WebApi::Node* pointers[] = {rule.result,  rule.days,    rule.time,          rule.browserList, rule.alternatingId,
                                      rule.fileList, rule.file,    rule.country,       rule.continent,   rule.urlList,
                                      rule.url,      rule.contentTypeList, rule.urlFilterCat, rule.timeControl};
    for (u64 i = 0; i < std::size(pointers); ++i) EXPECT_EQ(rule.ChildAt(i), pointers[i]) << names[i];
    EXPECT_STREQ(rule.timeControl->GetValueText().CStr(), "none");
    EXPECT_STREQ(rule.time->GetValueText().CStr(), "");
    EXPECT_STREQ(rule.browserList->GetValueText().CStr(), "");
    for (u64 i = 0; i < rule.ChildCount(); ++i) {
        // An empty criterion list is written as "none"; a rule may have no days.
        bool optional = std::string("time browser_list time_control days country continent urlfiltercat ")
                            .find(std::string(names[i]) + " ") != std::string::npos;
        // The blank after each name makes the search match up to the end of a word. Without it
        // "url" would be found inside "urlfiltercat" and the rule's url would wrongly count as
        // optional.
        EXPECT_EQ(rule.ChildAt(i)->IsRequired(), !optional) << names[i];
        EXPECT_EQ(rule.ChildAt(i)->Parent(), &rule);
    }
    // The binding hook points the references into the access sections.
    EXPECT_STREQ(FString_G(rule.browserList->TargetSection()).CStr(), "ACCESS/BROWSER_LISTS");
    EXPECT_STREQ(FString_G(rule.fileList->TargetSection()).CStr(), "ACCESS/FILE_LISTS");
    EXPECT_STREQ(FString_G(rule.urlList->TargetSection()).CStr(), "ACCESS/URL_LISTS");
    EXPECT_STREQ(FString_G(rule.contentTypeList->TargetSection()).CStr(), "ACCESS/CONTENTTYPE_LISTS");
}

// Being optional decides what an empty value does: time passes with "", while file is refused as
// MandatoryFieldMissing under its own name. Lists pass when empty, and a bad list names the
// failing element, so ["1","5","8"] reports "8" and not the whole array.
TEST(ModelBuilder, EmptyValuesPassOnlyTheChildrenWithDefaultsAndTheOptionalLists) {
    struct Case {
        const char* child;
        const char* json;
        const char* outcome;
    } cases[] = {
        {"time", R"("")", "ok"},
        {"browser_list", R"("")", "ok"},
        {"time_control", R"("")", "ok"},
        {"result", R"("")", R"({"msg":"MandatoryFieldMissing","params":["result"]})"},
        {"alternating_id", R"("")", R"({"msg":"MandatoryFieldMissing","params":["alternating_id"]})"},
        {"filelist", R"("")", R"({"msg":"MandatoryFieldMissing","params":["filelist"]})"},
        {"file", R"("")", R"({"msg":"MandatoryFieldMissing","params":["file"]})"},
        {"urllist", R"("")", R"({"msg":"MandatoryFieldMissing","params":["urllist"]})"},
        {"url", R"("")", R"({"msg":"MandatoryFieldMissing","params":["url"]})"},
        {"contenttypelist", R"("")", R"({"msg":"MandatoryFieldMissing","params":["contenttypelist"]})"},
        {"days", "[]", "ok"},
        {"country", "[]", "ok"},
        {"continent", "[]", "ok"},
        {"urlfiltercat", "[]", "ok"},
        // The children check their values as their classes do.
        {"days", R"(["1","5","8"])", R"({"msg":"ValidationFailed","params":["DaysOfWeek","8"]})"},
        {"time", R"("12:00-13:00")", "ok"},
        {"time", R"("12-13")", R"({"msg":"ValidationFailed","params":["time","12-13"]})"},
        {"result", R"("Allow")", "ok"},
        {"result", R"("permit")", R"({"msg":"ValidationFailed","params":["RuleResult","permit"]})"},
    };
    for (const auto& c : cases) {
        // A new rule for each case keeps a value accepted earlier, such as the first one for time,
        // from affecting a later case on the same child.
        CMPermissionRule rule;
        EXPECT_EQ(Give(rule, c.child, c.json), c.outcome) << c.child << " " << c.json;
    }
}

// Appending does not look for duplicates, so "Twin" and "twin" both stay in the container. Lookup
// ignores case and stops at the first match, which leaves the second twin reachable by index or
// pointer but not by name. A null name is stored as an empty one.
TEST(ModelBuilder, AddChildAppendsInCreationOrderAndLookupFindsTheFirst) {
    CMConfig container(kNoChildren);
    auto* first = AddChild<CMString>(&container, nullptr);
    auto* second = AddChild<CMString>(&container, "");
    auto* twin1 = AddChild<CMInteger>(&container, "Twin");
    auto* twin2 = AddChild<CMInteger>(&container, "twin");
    ASSERT_EQ(container.ChildCount(), 4u);
    EXPECT_EQ(container.ChildAt(0), first);
    EXPECT_EQ(container.ChildAt(1), second);
    EXPECT_EQ(ChildName(&container, 0), "");
    EXPECT_EQ(ChildName(&container, 1), "");
    EXPECT_EQ(container.FindChild("TWIN"), twin1);
    EXPECT_NE(twin1, twin2);
    // A fresh child holds nothing and is required until its owner gives a
    // default.
    EXPECT_TRUE(first->IsRequired());
    EXPECT_STREQ(first->GetValueText().CStr(), "");
    EXPECT_STREQ(FString_G(first->Default()).CStr(), "");
    EXPECT_EQ(first->Parent(), &container);
    // Giving a default is what makes a node optional; its value need not be set for that.
    first->SetDefault("x");
    EXPECT_FALSE(first->IsRequired());
}
