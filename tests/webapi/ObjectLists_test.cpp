/*
 * Runs reads, PUT, POST and DELETE on lists of named configuration entries and checks both the
 * answer and the configuration text left behind. A fixture loads one sample text into a model, and
 * writes go through the model into that same text. The expected text is the sample with one
 * passage replaced, compared as a whole, so a stray change anywhere else fails too. Table cases
 * that write take a fresh fixture, so no case sees another's changes. Where several writes share a
 * fixture, their order matters, because a delete depends on which references the earlier writes
 * left.
 */
#include <gtest/gtest.h>

#include <string>

#include "ApiErrors.h"
#include "ListSchema.h"

using namespace webapi_test;

namespace {

// The entries lean on each other: SCANNER_RULE names example, and rules 000 and 002 name
// permission_all, which is why deleting those two is refused. Nothing names simplescan or unused,
// so they can go. The tests search for these lines with their exact tabs and newlines, so a change
// here has to be carried into the Edited calls and the expected JSON.
const char kText[] =
    "<SMTP>\n"
    "\t<SCANSETTINGS>\n"
    "\t\t<simplescan>\n"
    "\t\t</simplescan>\n"
    "\t\t<example>\n"
    "\t\t</example>\n"
    "\t</SCANSETTINGS>\n"
    "</SMTP>\n"
    "<POP3_PROXY>\n"
    "\tSCANNER_RULE example\n"
    "</POP3_PROXY>\n"
    "<ACCESS>\n"
    "\t<URL_LISTS>\n"
    "\t\t<list_a>\n"
    "\t\t\ta.example\n"
    "\t\t</list_a>\n"
    "\t</URL_LISTS>\n"
    "\t<PERMISSIONS>\n"
    "\t\t<permission_all>\n"
    "\t\t\t<URLS>\n"
    "\t\t\t\t000 deny url www.example.com\n"
    "\t\t\t\t# keep this note\n"
    "\t\t\t\t001 allow all\n"
    "\t\t\t\t002 deny all\n"
    "\t\t\t\t003 allow url x.example\n"
    "\t\t\t</URLS>\n"
    "\t\t</permission_all>\n"
    "\t\t<unused>\n"
    "\t\t</unused>\n"
    "\t</PERMISSIONS>\n"
    "\t<NETWORKS>\n"
    "\t\t000 127.0.0.0/8 allow set permission_all\n"
    "\t\t001 10.0.0.0/8 deny\n"
    "\t\t002 0.0.0.0/0 allow set permission_all\n"
    "\t\t<GROUPS>\n"
    "\t\t</GROUPS>\n"
    "\t</NETWORKS>\n"
    "</ACCESS>\n"
    "<REMOTEMANAGER>\n"
    "\tPORT 15639\n"
    "\t<USER_ROOT>\n"
    "\t\tRIGHTS read,write\n"
    "\t</USER_ROOT>\n"
    "</REMOTEMANAGER>\n";

// Replaces the first occurrence of from in text.
std::string Edited(std::string text, const std::string& from, const std::string& to) {
    // A passage that isn't found is reported with the text sought, and the input comes back
    // unchanged. The guard is needed because replace throws when its position is npos. EXPECT is
    // used since the ASSERT macros can't stand in a function that returns a value.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Holds a model and the text it was loaded from. Writes are checked against both, so they have to
// stay a pair: a test that wants the state after a change rebuilt builds a new fixture from
// Joined(text).
struct ObjectListsFixture {
    std::unique_ptr<CMConfig> root = BuildObjectListModel();
    CMyStringListT text;

    explicit ObjectListsFixture(const std::string& config = kText) {
        // The text has to be filled first, because LoadModel reads the entries from it.
        SetText(text, config);
        LoadModel(*root, text);
    }
    WebApi::Node& Node(const char* path) {
        // A path that leads nowhere is recorded as a failure, and the root stands in for the node,
        // so the caller gets a valid reference and the test can run on to its other checks.
        WebApi::Node* node = At(root.get(), path);
        EXPECT_NE(node, nullptr) << path;
        return node ? *node : *root;
    }
    std::string Put(const char* list, const std::string& name, const std::string& body) {
        // Put on a node takes no text argument; the scope is given it instead. It has to be open
        // before the call and stay open until Outcome has its result.
        WebApi::RequestScope scope(&text);
        return Outcome([&] {
            Node(list).Put(name.c_str(), WebApi::RequestBody{body.data(), body.size()}, "application/json");
        });
    }
    std::string Delete(const char* list, const char* name) {
        WebApi::RequestScope scope(&text);
        return Outcome([&] { Node(list).Delete(name); });
    }
    std::string Post(const char* node, const std::string& body) {
        // PostJson is handed the text directly, so no scope is opened here as it is for Put and
        // Delete.
        return Outcome([&] { PostJson(Node(node), text, body); });
    }
};

}  // namespace

TEST(ObjectLists, LoadShowsEveryEntryUnderItsName) {
    ObjectListsFixture f;
    struct Case {
        const char* list;
        const char* json;
    } cases[] = {
        {"remotemanager/users", R"({"ROOT":{"rights":"read,write","allowip":[]}})"},
        {"smtp/scansettings/scansettings", R"({"simplescan":{},"example":{}})"},
        {"access/url_lists", R"({"list_a":["a.example"]})"},
        {"access/networks/rules",
         R"({"000":{"value":"127.0.0.0/8 allow set permission_all","permission_set":"permission_all"},)"
         R"("001":{"value":"10.0.0.0/8 deny","permission_set":"deny"},)"
         R"("002":{"value":"0.0.0.0/0 allow set permission_all","permission_set":"permission_all"}})"},
        {"access/networks/groups", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(GetJson(f.Node(c.list), f.text).body, c.json) << c.list;
    // Entries are reached by name in any case.
    EXPECT_NE(f.Node("remotemanager/users").FindChild("root"), nullptr);
    // The differently cased name stands in the middle of the path here, so the walk down to deeper
    // nodes has to ignore case as well.
    EXPECT_NE(At(f.root.get(), "access/permissions/permission_sets/PERMISSION_ALL/urls/001"), nullptr);
}

TEST(ObjectLists, DeleteRefusesProtectedMissingAndReferencedEntriesAndLeavesTheText) {
    // The answers differ in whose spelling they carry. A protected entry is reported as the caller
    // wrote it, so Root comes back as Root, while a referenced one is reported under its own name,
    // so EXAMPLE comes back as example.
    struct Case {
        const char* list;
        const char* name;
        const char* outcome;
    } refused[] = {
        {"remotemanager/users", "root", R"({"msg":"ObjectMustNotBeDeleted","params":["root"]})"},
        {"remotemanager/users", "Root", R"({"msg":"ObjectMustNotBeDeleted","params":["Root"]})"},
        {"remotemanager/users", "nobody", R"({"msg":"NotFound","params":["nobody"]})"},
        {"smtp/scansettings/scansettings", "EXAMPLE", R"({"msg":"ObjectIsReferenced","params":["example"]})"},
        {"access/permissions/permission_sets", "permission_all",
         R"({"msg":"ObjectIsReferenced","params":["permission_all"]})"},
    };
    for (const auto& c : refused) {
        ObjectListsFixture f;
        EXPECT_EQ(f.Delete(c.list, c.name), c.outcome) << c.list << " " << c.name;
        EXPECT_EQ(Joined(f.text), kText) << c.name;
        // The entry must still be in the model after the refusal. For nobody there is none to
        // find, so root is looked up instead. Building a std::string makes the comparison one of
        // characters and not of pointers.
        EXPECT_NE(f.Node(c.list).FindChild(c.name == std::string("nobody") ? "root" : c.name), nullptr);
    }
    // The expected text is a std::string because Edited builds it at run time. For a section both
    // tag lines go; for a rule just its one line.
    struct Done {
        const char* list;
        const char* name;
        std::string text;
    } done[] = {
        {"smtp/scansettings/scansettings", "simplescan",
         Edited(kText, "\t\t<simplescan>\n\t\t</simplescan>\n", "")},
        {"access/permissions/permission_sets", "unused", Edited(kText, "\t\t<unused>\n\t\t</unused>\n", "")},
        // A value-list entry takes its line; the others keep their keys.
        {"access/networks/rules", "001", Edited(kText, "\t\t001 10.0.0.0/8 deny\n", "")},
    };
    for (const auto& c : done) {
        ObjectListsFixture f;
        EXPECT_EQ(f.Delete(c.list, c.name), "ok") << c.name;
        EXPECT_EQ(Joined(f.text), c.text) << c.name;
        EXPECT_EQ(f.Node(c.list).FindChild(c.name), nullptr) << c.name;
    }
    // Once no rule names the set, it can go.
    ObjectListsFixture f;
    // Posting to a value list replaces the whole list, so this single deny rule takes the place of
    // 000, 001 and 002. With 000 and 002 both references to permission_all are gone, and the
    // delete that follows can succeed.
    EXPECT_EQ(f.Post("access/networks/rules", R"({"000":{"value":"0.0.0.0/0 deny"}})"), "ok");
    EXPECT_EQ(f.Delete("access/permissions/permission_sets", "permission_all"), "ok");
    EXPECT_EQ(Joined(f.text).find("permission_all"), std::string::npos) << Joined(f.text);
}

TEST(ObjectLists, PutCreatesAnEntryOrNothing) {
    // These two names sit on either side of the length limit: 128 characters are accepted and 129
    // are refused.
    const std::string name128(128, 'n'), name129(129, 'n');
    // A new user is named without prefix in the request but gets it in the text: admin becomes the
    // section USER_admin, placed after USER_ROOT, with one line for each member sent.
    struct Case {
        const char* list;
        std::string name;
        const char* body;
        std::string outcome;
        std::string text;  // empty: unchanged
    } cases[] = {
        {"remotemanager/users", "admin", R"({"rights":"read","allowip":["127.0.0.1"]})", "ok",
         Edited(kText, "\t</USER_ROOT>\n",
                "\t</USER_ROOT>\n\t<USER_admin>\n\t\trights read\n\t\tallowip 127.0.0.1\n\t</USER_admin>\n")},
        {"remotemanager/users", "bare", "{}", "ok",
         Edited(kText, "\t</USER_ROOT>\n", "\t</USER_ROOT>\n\t<USER_bare>\n\t</USER_bare>\n")},
        {"remotemanager/users", name128, "{}", "ok",
         Edited(kText, "\t</USER_ROOT>\n", "\t</USER_ROOT>\n\t<USER_" + name128 + ">\n\t</USER_" + name128 + ">\n")},
        {"remotemanager/users", name129, "{}", R"({"msg":"ValidationFailed","params":["name",")" + name129 + "\"]}",
         ""},
        {"remotemanager/users", "a/b", "{}", R"({"msg":"ValidationFailed","params":["name","a/b"]})", ""},
        // A body the entry refuses leaves neither the entry nor its section.
        {"remotemanager/users", "admin", R"({"allowip":["10.0.0.0/33"]})",
         R"({"msg":"ValidationFailed","params":["allowip","10.0.0.0/33"]})", ""},
        {"remotemanager/users", "admin", R"({"rights":7})", R"({"msg":"WrongInputType","params":["rights","String"]})",
         ""},
        {"access/url_lists", "list_b", R"(["b.example","*.b.example"])", "ok",
         Edited(kText, "\t\t</list_a>\n",
                "\t\t</list_a>\n\t\t<list_b>\n\t\t\tb.example\n\t\t\t*.b.example\n\t\t</list_b>\n")},
        {"access/url_lists", "list_b", R"(["b example"])", R"({"msg":"ValidationFailed","params":["list_b","b example"]})",
         ""},
        // A value-list entry is one more line, at the end of its section.
        {"access/networks/rules", "003", R"({"value":"192.168.0.0/16 deny"})", "ok",
         Edited(kText, "\t\t</GROUPS>\n", "\t\t</GROUPS>\n\t\t003 192.168.0.0/16 deny\n")},
    };
    for (const auto& c : cases) {
        ObjectListsFixture f;
        // Counted before the write, so that success must add exactly one child and a refusal none.
        // The text check alone would miss an entry left behind in the model.
        u64 before = f.Node(c.list).ChildCount();
        // The name is cut to 20 characters in the messages, since two of them are 128 and 129
        // long.
        EXPECT_EQ(f.Put(c.list, c.name, c.body), c.outcome) << c.list << " " << c.name.substr(0, 20);
        EXPECT_EQ(Joined(f.text), c.text.empty() ? kText : c.text) << c.name.substr(0, 20);
        EXPECT_EQ(f.Node(c.list).ChildCount(), before + (c.outcome == "ok" ? 1 : 0)) << c.name.substr(0, 20);
    }
}

TEST(ObjectLists, JsonObjectsUpdateSectionsByNameAndReplaceValueLines) {
    struct Case {
        const char* node;
        const char* body;
        std::string outcome;
        std::string text;  // empty: unchanged
    } cases[] = {
        // Section lists: a named entry changes, a new name makes its section,
        // entries not named stay.
        {"access/url_lists", R"({"LIST_A":["a.example","c.example"],"list_b":["b.example"]})", "ok",
         Edited(kText, "\t\t\ta.example\n\t\t</list_a>\n",
                "\t\t\ta.example\n\t\t\tc.example\n\t\t</list_a>\n\t\t<list_b>\n\t\t\tb.example\n\t\t</list_b>\n")},
        {"access/url_lists", R"({"list_c":[],"a/b":[]})", R"({"msg":"ValidationFailed","params":["name","a/b"]})", ""},
        {"access/url_lists", R"([["a.example"]])", R"({"msg":"WrongInputType","params":["url_lists","Object"]})", ""},
        {"access/networks/rules", R"([])", R"({"msg":"WrongInputType","params":["rules","Object"]})", ""},
        // Value lists: the object is the whole list, in the order of its
        // names, written over the old lines; surplus lines go, notes stay.
        {"access/permissions/permission_sets/permission_all/urls",
         R"({"010":{"value":"deny all"},"002":{"value":"allow url b.example"},"001":{"value":"allow url a.example"}})",
         "ok",
         Edited(kText,
                "\t\t\t\t000 deny url www.example.com\n\t\t\t\t# keep this note\n\t\t\t\t001 allow all\n"
                "\t\t\t\t002 deny all\n\t\t\t\t003 allow url x.example\n",
                "\t\t\t\t001 allow url a.example\n\t\t\t\t# keep this note\n\t\t\t\t002 allow url b.example\n"
                "\t\t\t\t010 deny all\n")},
        {"access/permissions/permission_sets/permission_all/urls", R"({"a":{"value":"x"},"A":{"value":"y"}})",
         R"({"msg":"ValidationFailed","params":["name","A"]})", ""},
        {"access/permissions/permission_sets/permission_all/urls", R"({"a":{"value":7}})",
         R"({"msg":"WrongInputType","params":["value","String"]})", ""},
    };
    for (const auto& c : cases) {
        ObjectListsFixture f;
        EXPECT_EQ(f.Post(c.node, c.body), c.outcome) << c.node << " " << c.body;
        EXPECT_EQ(Joined(f.text), c.text.empty() ? kText : c.text) << c.node << " " << c.body;
        // The model shows what the text holds.
        ObjectListsFixture fresh(Joined(f.text));
        // Comparing the JSON of both roots covers the whole model, not just the posted node. It
        // runs for refused bodies too, where a half-applied change would show as a difference.
        EXPECT_EQ(GetJson(*fresh.root, fresh.text).body, GetJson(*f.root, f.text).body) << c.body;
    }
}

TEST(ObjectLists, ReferencesMustNameAnEntryWhenSetButLoadAsTheyStand) {
    // SCANNER_RULE names an entry that doesn't exist, and loading accepts it and shows it as
    // written. The check comes when a value is set, as the next post shows.
    ObjectListsFixture f(Edited(kText, "SCANNER_RULE example", "SCANNER_RULE gone"));
    EXPECT_EQ(GetJson(f.Node("pop3proxy"), f.text).body, R"({"scanner_rule":"gone"})");
    EXPECT_EQ(f.Post("pop3proxy", R"({"scanner_rule":"missing"})"),
              R"({"msg":"ReferenceNotResolved","params":["missing","SMTP/SCANSETTINGS"]})");
    // The name matches simplescan in spite of its capitals, but the text keeps the spelling that
    // was sent. The last delete shows that this spelling still counts as a reference and holds the
    // entry.
    EXPECT_EQ(f.Post("pop3proxy", R"({"scanner_rule":"SimpleScan"})"), "ok");
    EXPECT_NE(Joined(f.text).find("\tSCANNER_RULE SimpleScan\n"), std::string::npos) << Joined(f.text);
    // Now the set it named is free, and the one it names is held.
    EXPECT_EQ(f.Delete("smtp/scansettings/scansettings", "example"), "ok");
    EXPECT_EQ(f.Delete("smtp/scansettings/scansettings", "simplescan"),
              R"({"msg":"ObjectIsReferenced","params":["simplescan"]})");
}
