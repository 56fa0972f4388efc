// The whole schema over the built-in default text and a rich sample with
// every section: each branch renders as its golden JSON, a GET of a branch
// posted back leaves the text byte-identical, and text -> model -> JSON ->
// model -> text gives the text again apart from the normalisations listed
// here. The branches are the top node's children, so every branch the
// schema has takes part.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "RealSchema.h"
#include "support/SourceDir.h"

using namespace webapi_test;

namespace {

std::string GoldenPath(const std::string& name) { return VxSourcePath("tests/webapi/golden/" + name); }

// The file's content; empty when there is none.
std::string ReadFileText(const std::string& name) {
    std::ifstream in(GoldenPath(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string RichSample() {
    std::ifstream in(GoldenPath("rich_sample.conf"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Branches(SchemaModel& model) {
    std::vector<std::string> names;
    for (u64 i = 0; i < model.root->ChildCount(); ++i)
        names.push_back(const_cast<FString_G&>(model.root->ChildAt(i)->Name()).CStr());
    return names;
}

// json without its member name, and that member's JSON.
std::pair<std::string, std::string> SplitMember(const std::string& json, const char* name) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    std::string member;
    if (doc.IsObject() && doc.HasMember(name)) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        doc[name].Accept(writer);
        member = buffer.GetString();
        doc.RemoveMember(name);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return {buffer.GetString(), member};
}

void SchemaRoundTripReplace(std::string& text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// The one change a POST makes to the default text: its spam rule "001"
// (keys field, value, result) is written as "000" with the keys in the order
// field, result, value, because posted spam rules replace the old ones,
// numbered from 000 in the order of their names. Text before and after, and
// the JSON before and after.
const std::pair<std::string, std::string> kDefaultSpamRuleText = {
    "\t\t\t\t\t<001>\n\t\t\t\t\t\tfield from\n\t\t\t\t\t\tvalue spammer@example.com\n"
    "\t\t\t\t\t\tresult always\n\t\t\t\t\t</001>\n",
    "\t\t\t\t\t<000>\n\t\t\t\t\t\tfield from\n\t\t\t\t\t\tresult always\n"
    "\t\t\t\t\t\tvalue spammer@example.com\n\t\t\t\t\t</000>\n"};
const std::pair<std::string, std::string> kDefaultSpamRuleJson = {R"("spamrules":{"001":)", R"("spamrules":{"000":)"};
// A POST writes a form field's label in double quotes only when it holds a
// blank, and so drops the quotes of the default text's label "Name".
const std::pair<std::string, std::string> kDefaultFormFieldText = {"\t\t\t\t\t\t000 name \"Name\" mandatory\n",
                                                                   "\t\t\t\t\t\t000 name Name mandatory\n"};

}  // namespace

// The smtp relay settings inside services and the alerts inside global have
// goldens of their own (config-services-smtp.json, config-global-alerts.json).
TEST(SchemaRoundTrip, EveryBranchOfTheDefaultTextRendersAsItsGoldenJson) {
    SchemaModel model(DefaultConfigText());
    std::vector<std::pair<std::string, std::string>> shown;
    for (const std::string& branch : Branches(model)) {
        std::string json = model.Get(branch);
        // Members whose settings have a golden of their own.
        const char* own = branch == "services" ? "smtp" : branch == "global" ? "alerts" : nullptr;
        if (own != nullptr) {
            auto [rest, member] = SplitMember(json, own);
            ASSERT_FALSE(member.empty()) << branch << " has no " << own;
            shown.emplace_back(branch, rest);
            shown.emplace_back(branch + "-" + own, member);
        } else {
            shown.emplace_back(branch, json);
        }
    }
    for (const auto& [name, json] : shown) {
        std::string file = "config-" + name + ".json";
        std::string golden = ReadFileText(file);
        // A branch whose settings another part of the schema fills is an
        // empty object until it has them; one with settings needs a golden.
        if (golden.empty())
            EXPECT_EQ(json, "{}") << "no golden file " << file;
        else
            EXPECT_EQ(json, golden) << file;
    }
}

TEST(SchemaRoundTrip, GetThenPostOfEveryBranchLeavesTheTextByteIdentical) {
    for (const std::string& source : {DefaultConfigText(), RichSample()}) {
        SchemaModel probe(source);
        std::vector<std::string> branches = Branches(probe);
        branches.push_back("");  // the whole configuration at once
        bool rich = source == RichSample();
        for (const std::string& branch : branches) {
            // The rich sample's packed lines come back normalised (see the
            // round-trip test); its other branches stay byte for byte.
            if (rich && branch.empty()) continue;
            if (rich && branch == "access") continue;
            if (rich && branch == "remotemanager") continue;
            SchemaModel model(source);
            std::string expected = model.Text();
            std::string json = model.Get(branch);
            EXPECT_EQ(model.Post(branch, json), "ok") << branch << " " << json;
            std::string shown = json;
            if (!rich && (branch == "services" || branch.empty())) {
                SchemaRoundTripReplace(expected, kDefaultSpamRuleText.first, kDefaultSpamRuleText.second);
                SchemaRoundTripReplace(shown, kDefaultSpamRuleJson.first, kDefaultSpamRuleJson.second);
            }
            if (!rich && (branch == "access" || branch.empty()))
                SchemaRoundTripReplace(expected, kDefaultFormFieldText.first, kDefaultFormFieldText.second);
            EXPECT_EQ(model.Text(), expected) << (rich ? "rich sample " : "default text ") << branch;
            EXPECT_EQ(model.Get(branch), shown) << branch;
        }
    }
}

// text -> model -> JSON -> model -> text.
TEST(SchemaRoundTrip, TextModelJsonModelTextGivesTheTextAgainApartFromTheNormalisations) {
    struct Corpus {
        const char* name;
        std::string text;
        // Each normalisation the text undergoes: the line before, after.
        std::vector<std::pair<std::string, std::string>> normalised;
        // What the model of the written text shows differently.
        std::vector<std::pair<std::string, std::string>> shown = {};
    } corpus[] = {
        {"default text",
         DefaultConfigText(),
         {
             kDefaultSpamRuleText,
             kDefaultFormFieldText,
         },
         {kDefaultSpamRuleJson}},
        {"rich sample",
         RichSample(),
         {
             // The method and the authentication type of a network rule
             // are written in lower case; the result keeps its spelling.
             {"002 0.0.0.0/0 ALLOW AUTH LDAP user_%g", "002 0.0.0.0/0 ALLOW auth ldap user_%g"},
             // A data-collection rule without a redirect ends in
             // "redirecturl" and one blank.
             {"form1 redirecturl\n", "form1 redirecturl \n"},
             // A form field's label stands in double quotes only when it
             // holds a blank, and "mandatory" is written in lower case.
             {"000 name \"Name\" mandatory", "000 name Name mandatory"},
             {"002 city City MANDATORY", "002 city City mandatory"},
             // Rights are written "read" then "write".
             {"RIGHTS write,read", "RIGHTS read,write"},
         }},
    };
    for (auto& c : corpus) {
        // Text -> model -> JSON.
        SchemaModel first(c.text);
        std::string json = first.Get("");
        // JSON -> a model of the same text -> text.
        SchemaModel second(c.text);
        EXPECT_EQ(second.Post("", json), "ok") << c.name;
        std::string expected;
        {
            CMyStringListT lines;
            SetText(lines, c.text);
            expected = Joined(lines);
        }
        for (auto [from, to] : c.normalised) {
            // Joined texts end lines in "\n" only.
            auto strip = [](std::string& s) {
                for (size_t at; (at = s.find('\r')) != std::string::npos;) s.erase(at, 1);
            };
            strip(from);
            strip(to);
            SchemaRoundTripReplace(expected, from, to);
        }
        EXPECT_EQ(second.Text(), expected) << c.name;
        // The text written shows the same model.
        second.Reload();
        for (const auto& [from, to] : c.shown) SchemaRoundTripReplace(json, from, to);
        EXPECT_EQ(second.Get(""), json) << c.name;
    }
}
