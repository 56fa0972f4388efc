/*
 * Exercises the common behaviour of the model nodes on small texts: lookup, loading, JSON changes,
 * refusals, references, ownership and list reading. Most tests load a text into a model, post a
 * body to one node and then look at both the node and the text, since a change has to arrive in
 * both and a refused one in neither. The text to work on is handed over per request through a
 * scope, not kept in the model. Reading configuration needs a read scope besides that.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestSchema.h"
#include "webapi/json/JsonBody.h"
#include "webapi/nodes/ConfigUpdate.h"
#include "webapi/result/WebApiException.h"

using namespace webapi_test;
using WebApi::Exception;
namespace Result = WebApi::Result;

namespace {

// The nodes do not mirror this layout: ftpproxy's enable is the ftp line in SERVICES, while its
// port and password are in FTP_PROXY. Posting to one node can thus edit two sections. The comments
// and upper-case keys are there to show that edits preserve them.
const char kServices[] =
    "# services\n"
    "<SERVICES>\n"
    "\t# yes or no\n"
    "\thttp yes\n"
    "\tftp no\n"
    "</SERVICES>\n"
    "<FTP_PROXY>\n"
    "\tFTP_PORT 2100\n"
    "\tANONYMOUS_PASSWORD anon@example.com\n"
    "</FTP_PROXY>\n";

// Runs f and returns the web API exception it throws (a test failure when
// it throws none).
template <class F>
Exception Thrown(F f) {
    // Only the web API exception is caught; another type passes through to the test framework and
    // fails the test there.
    try {
        f();
    } catch (const Exception& e) {
        return e;
    }
    // This records the failure without leaving the function, since a fatal assertion cannot be
    // used where a value is returned. The result given back is one that no test here expects.
    ADD_FAILURE() << "no exception";
    return Exception(Result::Not_a_value, "");
}

}  // namespace

TEST(NodeFramework, FindChildIgnoresCaseAndLooksOneLevelDeep) {
    auto root = BuildTestModel();
    WebApi::Node* global = root->FindChild("Global");
    ASSERT_NE(global, nullptr);
    EXPECT_STREQ(const_cast<FString_G&>(global->Name()).CStr(), "global");
    EXPECT_EQ(root->FindChild("paths"), nullptr);  // a grandchild
    EXPECT_EQ(root->FindChildIndex("CLUSTER"), 2u);
    // An unknown name gives 0 and no exception.
    EXPECT_EQ(root->FindChildIndex("nothing"), 0u);
}

// A single value has no request methods of its own; it is changed through the container above it.
// The refusal carries the method first and then the place in the text, SERVICES/HTTP, not the
// model path services/httpproxy/enable. No load is needed, as the refusal does not depend on a
// value.
TEST(NodeFramework, ValueNodesRefuseRequestMethodsWithTheirConfigurationPath) {
    auto root = BuildTestModel();
    CMyStringListT text;
    SetText(text, kServices);
    auto* enable = At(root.get(), "services/httpproxy/enable");
    Exception get = Thrown([&] { GetJson(*enable, text); });
    EXPECT_EQ(get.Result(), &Result::MethodNotAllowed);
    EXPECT_STREQ(get.Param(0), "GET");
    EXPECT_STREQ(get.Param(1), "SERVICES/HTTP");
    Exception post = Thrown([&] { PostJson(*enable, text, "{}"); });
    EXPECT_STREQ(post.Param(0), "POST");
    Exception remove = Thrown([&] { dynamic_cast<WebApi::NodeConf*>(enable)->Remove(); });
    EXPECT_STREQ(remove.Param(0), "REMOVE");
    EXPECT_STREQ(remove.Param(1), "SERVICES/HTTP");
    // Base nodes name themselves.
    Exception put = Thrown([&] { root->Put("x", WebApi::RequestBody{}, nullptr); });
    EXPECT_STREQ(put.Param(0), "PUT");
    EXPECT_STREQ(put.Param(1), "config");
    EXPECT_EQ(Thrown([&] { root->Delete("x"); }).Result(), &Result::MethodNotAllowed);
}

// Text is read leniently: "12.7" is cut to 12 and "abc" gives 0, not the default 77, which is used
// when the value is empty. For a required node the smallest and largest 32-bit numbers count as
// missing, so 2147483647 is refused there while 2147483646 loads. With a default set, 2147483647
// is an ordinary value.
TEST(NodeFramework, IntegerLoads) {
    struct Case {
        const char* text;
        bool required;
        i32 value;        // when no exception
        bool mandatory;   // MandatoryFieldMissing expected
    } cases[] = {
        {"12.7", false, 12, false},
        {"-5", false, -5, false},
        {"abc", false, 0, false},
        {"", false, 77, false},  // key with empty value: the default
        {"2147483647", true, 0, true},
        {"-2147483648", true, 0, true},
        {"2147483646", true, 2147483646, false},
        {"2147483647", false, 2147483647, false},
    };
    for (const auto& c : cases) {
        ConfModel::CMCluster section;
        section.SetName("s");
        auto* node = AddChild<ConfModel::CMInteger>(&section, "n");
        // The default has to be set before the load, because it decides whether the node is
        // required while loading.
        if (!c.required) node->SetDefault(77);
        CMyStringListT text;
        SetText(text, std::string("<s>\n\tn ") + c.text + "\n</s>\n");
        if (c.mandatory) {
            Exception e = Thrown([&] { LoadModel(section, text); });
            EXPECT_EQ(e.Result(), &Result::MandatoryFieldMissing) << c.text;
            EXPECT_STREQ(e.Param(0), "n");
        } else {
            LoadModel(section, text);
            EXPECT_EQ(node->Value(), c.value) << "text \"" << c.text << "\"";
        }
    }
}

// JSON is stricter than text: 21.5 is refused, though a text value of 12.7 loads as 12. 4294967296
// is 2 to the power of 32 and would become 0 if it were merely narrowed to 32 bits. Since a
// refusal must leave the text as it was, the cases can share one model and one text.
TEST(NodeFramework, WrongJsonTypesNameTheNodeAndTheType) {
    auto root = BuildTestModel();
    CMyStringListT text;
    SetText(text, kServices);
    LoadModel(*root, text);
    struct Case {
        const char* node;
        const char* body;
        const char* typeWord;
    } cases[] = {
        {"services/ftpproxy", R"({"ftp_port":"2100"})", "Int"},
        {"services/ftpproxy", R"({"ftp_port":21.5})", "Int"},
        {"services/ftpproxy", R"({"ftp_port":4294967296})", "Int"},
        {"services/ftpproxy", R"({"enable":1})", "Bool"},
        {"services/ftpproxy", R"({"enable":"yes"})", "Bool"},
        {"services/ftpproxy", R"({"anonymous_password":5})", "String"},
        {"cluster", R"({"enable":null})", "Bool"},
        {"services", R"({"ftpproxy":[]})", "Object"},
        {"services", R"([1,2])", "Object"},
    };
    for (const auto& c : cases) {
        Exception e = Thrown([&] { PostJson(*At(root.get(), c.node), text, c.body); });
        EXPECT_EQ(e.Result(), &Result::WrongInputType) << c.body;
        EXPECT_STREQ(e.Param(1), c.typeWord) << c.body;
        EXPECT_EQ(Joined(text), kServices) << c.body;
    }
    Exception e = Thrown([&] { PostJson(*At(root.get(), "services/ftpproxy"), text, R"({"enable":1})"); });
    // The first parameter is the node's own name, not the ftp key that holds its value in the
    // text.
    EXPECT_STREQ(e.Param(0), "enable");
}

TEST(NodeFramework, ContainerChangeRewritesLinesInPlaceAndKeepsComments) {
    auto root = BuildTestModel();
    CMyStringListT text;
    SetText(text, kServices);
    LoadModel(*root, text);
    // Member names match without regard to case, so FTP_PORT sets ftp_port. Unknown members are
    // skipped without an error. The name with a zero inside must be compared at full length; cut
    // at the zero it would read ftp_port and overwrite 21 with 5.
    auto response = PostJson(*At(root.get(), "services"), text,
                             R"({"ftpproxy":{"enable":true,"FTP_PORT":21,"unknown":1,"ftp_port\u0000x":5},"httpproxy":{"enable":false}})");
    EXPECT_EQ(response.result, &Result::Ok);
    // A rewritten line keeps the key as the text spells it.
    EXPECT_EQ(Joined(text),
              "# services\n<SERVICES>\n\t# yes or no\n\thttp no\n\tftp yes\n</SERVICES>\n"
              "<FTP_PROXY>\n\tFTP_PORT 21\n\tANONYMOUS_PASSWORD anon@example.com\n</FTP_PROXY>\n");
    EXPECT_EQ(dynamic_cast<ConfModel::CMInteger*>(At(root.get(), "services/ftpproxy/ftp_port"))->Value(), 21);
}

TEST(NodeFramework, EmptiedTextIsWrittenAsTheBareKeyAndAnUnchangedValueWritesNothing) {
    auto root = BuildTestModel();
    CMyStringListT text;
    SetText(text, kServices);
    LoadModel(*root, text);
    // The value the node holds already: nothing is written.
    PostJson(*At(root.get(), "services/ftpproxy"), text, R"({"anonymous_password":"anon@example.com","enable":false})");
    EXPECT_EQ(Joined(text), kServices);
    // An emptied value reaches the text (else the next load would bring the
    // old one back): the key stays, spelt as before, without a blank.
    PostJson(*At(root.get(), "services/ftpproxy"), text, R"({"anonymous_password":""})");
    EXPECT_STREQ(At(root.get(), "services/ftpproxy/anonymous_password")->GetValueText().CStr(), "");
    // The tab before and the line end after the key are part of the search, so a leftover blank or
    // an old value behind the key would not match.
    EXPECT_NE(Joined(text).find("\tANONYMOUS_PASSWORD\n"), std::string::npos) << Joined(text);
}

TEST(NodeFramework, FailedMemberLeavesTextIdenticalAndReloadsTheNode) {
    auto root = BuildTestModel();
    CMyStringListT text;
    SetText(text, kServices);
    LoadModel(*root, text);
    auto* ftp = At(root.get(), "services/ftpproxy");
    // Two members are valid by themselves and the third is not. The request counts as a whole, so
    // neither of the valid ones may remain in the text or in the node.
    Exception e = Thrown([&] {
        PostJson(*ftp, text, R"({"enable":true,"anonymous_password":"x@y","ftp_port":"bad"})");
    });
    EXPECT_EQ(e.Result(), &Result::WrongInputType);
    EXPECT_EQ(Joined(text), kServices);
    EXPECT_FALSE(dynamic_cast<ConfModel::CMFlag*>(ftp->FindChild("enable"))->Value());
    EXPECT_STREQ(ftp->FindChild("anonymous_password")->GetValueText().CStr(), "anon@example.com");
    // The request state must be empty again after the exception, or the next request would start
    // with an update or a value belonging to this one.
    EXPECT_EQ(WebApi::Request().update, nullptr);
    EXPECT_TRUE(WebApi::Request().pendingValue.IsEmpty());
}

// The text keeps one key per line. A value with a line break would end its line early and the
// remainder would be read as a line of its own, in the second body even as a section tag. A zero
// would end the value early wherever it is read as a C string.
TEST(NodeFramework, LineBreaksAndZerosInTextValuesAreRefused) {
    auto root = BuildTestModel();
    CMyStringListT text;
    SetText(text, kServices);
    LoadModel(*root, text);
    for (const char* body : {R"({"anonymous_password":"a\nb"})", R"({"anonymous_password":"a\r<x>"})",
                             R"({"anonymous_password":"a\u0000b"})"}) {
        Exception e = Thrown([&] { PostJson(*At(root.get(), "services/ftpproxy"), text, body); });
        EXPECT_EQ(e.Result(), &Result::ValidationFailed) << body;
        EXPECT_EQ(Joined(text), kServices) << body;
    }
}

TEST(NodeFramework, RequiredValuesAndDefaults) {
    ConfModel::CMCluster section;
    section.SetName("s");
    auto* required = AddChild<ConfModel::CMString>(&section, "name");
    auto* optional = AddChild<ConfModel::CMString>(&section, "note");
    optional->SetDefault("none");
    CMyStringListT text;
    SetText(text, "<s>\n\tname x\n\tnote\n</s>\n");
    LoadModel(section, text);
    EXPECT_STREQ(optional->GetValueText().CStr(), "none");  // empty value: the default
    Exception e = Thrown([&] { PostJson(section, text, R"({"name":""})"); });
    EXPECT_EQ(e.Result(), &Result::MandatoryFieldMissing);
    EXPECT_STREQ(e.Param(0), "name");
    // Setting the node directly is refused too, so the check does not depend on the value arriving
    // as JSON.
    EXPECT_THROW(required->SetFromString(""), Exception);
}

// One model serves several texts: the post edits the text passed with it, and an equal text of
// another session stays as it was.
TEST(NodeFramework, ChangesEditTheTextOfTheRequestingSession) {
    auto root = BuildTestModel();
    CMyStringListT first, second;
    SetText(first, kServices);
    SetText(second, kServices);
    LoadModel(*root, second);
    PostJson(*At(root.get(), "services/httpproxy"), second, R"({"enable":false})");
    EXPECT_EQ(Joined(first), kServices);
    EXPECT_NE(Joined(second).find("\thttp no\n"), std::string::npos);
    // Without a session text there is nothing to edit.
    WebApi::JsonDocument doc;
    doc.SetObject();
    // Modify is called here outside a request scope, and even an empty object is then refused,
    // before there is anything to change.
    EXPECT_EQ(Thrown([&] { dynamic_cast<WebApi::NodeConf*>(root.get())->Modify(doc); }).Result(),
              &Result::InternalError);
    // Reads outside a load or GET are refused.
    WebApi::RequestScope scope(&first);
    FString out;
    // A request scope alone does not permit reading; a ConfigReadScope has to be open as well, as
    // the list reader test below shows.
    EXPECT_EQ(Thrown([&] { WebApi::NodeConf::ReadConfigValue("SERVICES", "http", out); }).Result(),
              &Result::InternalError);
}

// The prefix is removed from the name without regard to case and put back in its own spelling for
// the key, so user_admin is stored as admin with the key USER_admin. A name equal to the prefix
// would become empty and is kept whole, which gives USER_USER_. An empty prefix leaves name and
// key alike.
TEST(NodeFramework, ObjectNamesAndKeys) {
    struct Case {
        const char* prefix;
        const char* name;
        const char* storedName;
        const char* key;
    } cases[] = {
        {"USER_", "USER_admin", "admin", "USER_admin"},
        {"USER_", "user_admin", "admin", "USER_admin"},
        {"USER_", "USER_", "USER_", "USER_USER_"},
        {"USER_", "root", "root", "USER_root"},
        {"", "plain", "plain", "plain"},
    };
    for (const auto& c : cases) {
        ConfModel::CMRemoteManagerUser user;
        user.SetNamePrefix(c.prefix);
        user.SetName(c.name);
        EXPECT_STREQ(const_cast<FString_G&>(user.Name()).CStr(), c.storedName) << c.name;
        EXPECT_STREQ(user.GetKey().CStr(), c.key) << c.name;
    }
    ConfModel::CMRemoteManagerUser user;
    user.SetName("admin");
    // A key set explicitly takes the place of the one derived from the name.
    user.SetKey("OTHER");
    EXPECT_STREQ(user.GetKey().CStr(), "OTHER");
}

TEST(NodeFramework, ReferencesAndTheirValidation) {
    ConfModel::CMConfig root(ConfModel::kNoChildren);
    root.SetName("config");
    root.SetKey("");
    auto* permissions = AddChild<ConfModel::CMPermissions>(&root, "permissions");
    permissions->SetSectionPath("ACCESS");
    auto* set = AddChild<ConfModel::CMPermissionSet>(permissions, "standard set");
    auto* rule = AddChild<WebApi::NodeContainer>(&root, "rule");
    auto* ref = AddChild<WebApi::NodeObjectRef<ConfModel::CMPermissionSet>>(rule, "permission_set");
    // The target section and the value together form the path that is compared with the set's own.
    // The set gets its ACCESS part from SetSectionPath above, so the two have to agree.
    ref->SetTargetSection("ACCESS/PERMISSIONS");
    ref->SetDefault("");

    ref->SetValueText("STANDARD SET");
    EXPECT_TRUE(root.References(set));
    ref->SetValueText("");
    EXPECT_FALSE(root.References(set));  // "ACCESS/PERMISSIONS/" names no entry

    CMyStringListT text;
    SetText(text, "<ACCESS>\n\t<PERMISSIONS>\n\t\t<standard set>\n\t\t</standard set>\n\t</PERMISSIONS>\n</ACCESS>\n"
                  "<rule>\n</rule>\n");
    // Resolving ignores case, but the text receives the name as it was posted, not as the section
    // spells it.
    PostJson(*rule, text, R"({"permission_set":"Standard Set"})");
    EXPECT_NE(Joined(text).find("permission_set Standard Set"), std::string::npos);
    // Wildcards are taken literally: "standard*" does not resolve although "standard set" exists.
    for (const char* missing : {"other", "*", "standard*"}) {
        std::string body = std::string(R"({"permission_set":")") + missing + "\"}";
        Exception e = Thrown([&] { PostJson(*rule, text, body); });
        EXPECT_EQ(e.Result(), &Result::ReferenceNotResolved) << missing;
        EXPECT_STREQ(e.Param(0), missing);
        EXPECT_STREQ(e.Param(1), "ACCESS/PERMISSIONS");
    }
}

// The parent owns its children: removing one destroys it, while an index past the end returns
// false and destroys nothing. The counter is static because a local class cannot use an ordinary
// local variable of the function around it.
TEST(NodeFramework, ChildrenArrayRemovesAndDestroys) {
    static int destroyed = 0;
    struct Counted : WebApi::Node {
        ~Counted() override { destroyed++; }
    };
    WebApi::Node parent;
    parent.AddChild(new Counted());
    EXPECT_FALSE(parent.RemoveChildAt(1));
    EXPECT_EQ(destroyed, 0);
    EXPECT_TRUE(parent.RemoveChildAt(0));
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(parent.ChildCount(), 0u);
    for (int i = 0; i < 40; ++i) parent.AddChild(new Counted());  // grows past several steps
    EXPECT_EQ(parent.ChildCount(), 40u);
}

// Values and sections of one level are listed apart. The comment line and the deeper key inner are
// left out, while b is listed although it has no value.
TEST(NodeFramework, ListReadersNameValuesAndSections) {
    ConfModel::CMCluster list;
    list.SetName("L");
    CMyStringListT text;
    SetText(text, "<L>\n\t# comment\n\ta 1\n\tb\n\t<S1>\n\t\tinner 1\n\t</S1>\n\t<S2>\n\t</S2>\n</L>\n");
    WebApi::RequestScope scope(&text);
    auto joined = [](const CMyStringListT& names) {
        std::string out;
        for (auto* n = names.head; n; n = n->next) out += std::string(n->Text()) + ";";
        return out;
    };
    CMyStringListT values, sections, one;
    // The same call is made before and after the read scope opens, so the missing scope is the
    // only reason for this refusal.
    EXPECT_EQ(Thrown([&] { list.ReadOwnValueNames(values); }).Result(), &Result::InternalError);
    WebApi::ConfigReadScope read;
    EXPECT_TRUE(list.ReadOwnValueNames(values));
    EXPECT_EQ(joined(values), "a;b;");
    EXPECT_EQ(list.ReadOwnSectionNames(sections), 2u);
    EXPECT_EQ(joined(sections), "S1;S2;");
    // A value text narrows the section list to the one it names. The match ignores case and the
    // result has the text's spelling, so "s2" gives "S2".
    list.SetValueText("s2");
    EXPECT_EQ(list.ReadOwnSectionNames(one), 1u);
    EXPECT_EQ(joined(one), "S2;");
}
