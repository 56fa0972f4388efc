/*
 * Checks a list whose elements are named sections of the configuration text: a PUT creates or
 * changes an element and a DELETE removes it. The fixture builds a small model with the list, a
 * reference node in another section that can name an element, and a text with an empty list
 * section. Its Put and Delete open a request scope on that text and turn a thrown error into its
 * result code. The tests can so compare codes first and then see whether the model and the text
 * still agree.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestSchema.h"
#include "webapi/nodes/NodeObjectListBase.h"
#include "webapi/result/WebApiException.h"

using namespace webapi_test;
namespace Result = WebApi::Result;

namespace {

// A list of sections whose elements hold a text and a flag.
class AlertList : public WebApi::NodeObjectListBase {
public:
    WebApi::NodeConf* CreateElement(const char* name) override {
        auto* alert = new WebApi::NodeObject();
        alert->SetName(name);
        // The JSON member is email, but its line in the section is written under ARGS. The flag
        // below has no key of its own, and its line uses its name, as in "enable yes".
        Text(alert, "email", "")->SetKey("ARGS");
        Flag(alert, "enable", false);
        return alert;
    }
};

struct ListElementsFixture {
    ConfModel::CMConfig root{ConfModel::kNoChildren};
    // This pointer and the one below point at nodes in the tree under root, so they are valid only
    // as long as the fixture is.
    AlertList* alerts;
    WebApi::NodeObjectRef<ConfModel::CMAlert>* ref;
    CMyStringListT text;

    ListElementsFixture() {
        root.SetName("config");
        root.BindConfig();
        alerts = AddChild<AlertList>(&root, "alerts");
        // The names are split at the comma only, since the first one contains a blank. They match
        // in any case: a DELETE of "alert log" is refused as well.
        alerts->SetProtectedNames("ALERT LOG,keep");
        auto* user = AddChild<ConfModel::CMCluster>(&root, "cluster");
        ref = AddChild<WebApi::NodeObjectRef<ConfModel::CMAlert>>(user, "alert");
        ref->SetDefault("");
        // Ties the reference to the list's section. This is how a DELETE in the list can find that
        // one of its elements is still named elsewhere.
        ref->SetTargetSection("alerts");
        SetText(text, "# alerts\n<alerts>\n</alerts>\n<cluster>\n</cluster>\n");
    }

    // Codes are compared by address, so a returned and a thrown result look the same to the tests.
    const WebApi::ResultCode* Put(const char* name, const std::string& body) {
        WebApi::RequestScope scope(&text);
        try {
            return alerts->Put(name, WebApi::RequestBody{body.data(), body.size()}, "application/json").result;
        } catch (const WebApi::Exception& e) {
            return e.Result();
        }
    }

    const WebApi::ResultCode* Delete(const char* name) {
        WebApi::RequestScope scope(&text);
        try {
            return alerts->Delete(name).result;
        } catch (const WebApi::Exception& e) {
            return e.Result();
        }
    }
};

}  // namespace

TEST(ListElements, PutCreatesTheSectionAndItsValues) {
    ListElementsFixture f;
    EXPECT_EQ(f.Put("mail alert", R"({"email":"admin@example.com","enable":true})"), &Result::Ok);
    EXPECT_EQ(Joined(f.text),
              "# alerts\n<alerts>\n\t<mail alert>\n\t\tARGS admin@example.com\n\t\tenable yes\n\t</mail alert>\n"
              "</alerts>\n<cluster>\n</cluster>\n");
    ASSERT_NE(f.alerts->FindChild("MAIL ALERT"), nullptr);
    // A second PUT of the same name replaces values of the element in place.
    EXPECT_EQ(f.Put("mail alert", R"({"enable":false})"), &Result::Ok);
    EXPECT_NE(Joined(f.text).find("\t\tenable no\n"), std::string::npos);
    EXPECT_EQ(f.alerts->ChildCount(), 1u);
    // An empty body creates the bare section.
    EXPECT_EQ(f.Put("empty", "{}"), &Result::Ok);
    EXPECT_NE(Joined(f.text).find("\t<empty>\n\t</empty>\n</alerts>"), std::string::npos) << Joined(f.text);
}

TEST(ListElements, FailedPutLeavesListAndTextAsTheyWere) {
    ListElementsFixture f;
    const std::string before = Joined(f.text);
    // The first body has a valid email ahead of the wrong flag, so a value applied too early would
    // show. The second is not valid JSON because of its trailing comma. The others fail on the
    // name alone.
    struct Case {
        const char* name;
        const char* body;
        const WebApi::ResultCode* result;
    } cases[] = {
        {"bad", R"({"email":"x","enable":"yes"})", &Result::WrongInputType},
        {"bad", R"({"email":"x",})", &Result::BadRequest},
        {"", "{}", &Result::ValidationFailed},
        {"a/b", "{}", &Result::ValidationFailed},
        {"a<b", "{}", &Result::ValidationFailed},
        {"a\"b", "{}", &Result::ValidationFailed},
        {"a\\b", "{}", &Result::ValidationFailed},
    };
    // The fixture is shared by the cases, so anything a failed PUT left behind would also upset
    // the cases after it.
    for (const auto& c : cases) {
        EXPECT_EQ(f.Put(c.name, c.body), c.result) << c.name << " " << c.body;
        EXPECT_EQ(Joined(f.text), before) << c.name;
        EXPECT_EQ(f.alerts->ChildCount(), 0u) << c.name;
    }
    // A name of 129 characters is refused. Dropping the first one leaves 128, which is accepted,
    // so the limit lies exactly between them.
    std::string longName(129, 'n');
    EXPECT_EQ(f.Put(longName.c_str(), "{}"), &Result::ValidationFailed);
    EXPECT_EQ(f.Put(longName.substr(1).c_str(), "{}"), &Result::Ok);
}

TEST(ListElements, DeleteRefusesProtectedMissingAndReferencedElements) {
    ListElementsFixture f;
    ASSERT_EQ(f.Put("ALERT LOG", R"({"enable":true})"), &Result::Ok);
    ASSERT_EQ(f.Put("other", R"({"enable":true})"), &Result::Ok);
    ASSERT_EQ(f.Put("used", R"({"enable":true})"), &Result::Ok);
    // Set on the node only, in another case than the section "used" and without a line in the
    // text. The refusal below therefore rests on the loaded model and a comparison that ignores
    // case.
    f.ref->SetValueText("USED");
    EXPECT_EQ(f.Delete("alert log"), &Result::ObjectMustNotBeDeleted);
    EXPECT_EQ(f.Delete("missing"), &Result::NotFound);
    EXPECT_EQ(f.Delete("used"), &Result::ObjectIsReferenced);
    EXPECT_EQ(f.alerts->ChildCount(), 3u);
    EXPECT_EQ(f.Delete("Other"), &Result::Ok);
    EXPECT_EQ(f.alerts->ChildCount(), 2u);
    EXPECT_EQ(Joined(f.text).find("other"), std::string::npos) << Joined(f.text);
    EXPECT_NE(Joined(f.text).find("<used>"), std::string::npos);
}
