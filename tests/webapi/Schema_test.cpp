// The shape and behaviour of the schema's branches over small texts: the
// defaults of a missing section, the users and the permission sets as list
// entries, the proxies' flags and listeners, and the masked secrets.

#include <gtest/gtest.h>

#include <string>

#include "RealSchema.h"

using namespace webapi_test;

TEST(Schema, MissingSectionsShowTheDefaultsTheServiceRunsWith) {
    SchemaModel model("");
    EXPECT_EQ(model.Get("remotemanager"),
              R"({"port":15639,"ip":"127.0.0.1","allowip":[],"auth_mode":"internal_user","users":{},)"
              R"("webapiserver":{"listen":[]}})");
    EXPECT_EQ(model.Get("services/ftpproxy"),
              R"({"anonymous_password":"********","use_outgoing_passive":true,"listen":[],"enable":true})");
    EXPECT_EQ(model.Get("services/httpproxy"), R"({"listen":[],"enable":true})");
    EXPECT_EQ(model.Get("access/lockpage"),
              R"({"session_timeout":3600,"datacollector":{"confirm_timeout":300,"confirm_tries":3,"forms":{}}})");
    // A GET of the defaults posted back adds no key. (The mail proxies
    // need a scan setting, which an empty text lacks.)
    for (const char* branch : {"global", "remotemanager", "access", "cluster", "services/ftpproxy", "services/httpproxy",
                               "internet", "wccp", "autoupdate", "messenger"}) {
        EXPECT_EQ(model.Post(branch, model.Get(branch)), "ok") << branch;
        EXPECT_EQ(model.Text(), "") << branch;
    }
}

TEST(Schema, BothMessengerNodesShowAndWriteTheMessengerSection) {
    SchemaModel model("<MESSENGER>\n\tsmtpserver mail.example.com\n</MESSENGER>\n");
    EXPECT_EQ(model.Get("global/messenger"), model.Get("messenger"));
    EXPECT_EQ(model.Post("global/messenger", R"({"smtpserver":"mx.example.com","systemadmin":"gw@example.com"})"), "ok");
    EXPECT_EQ(model.Text(), "<MESSENGER>\n\tsmtpserver mx.example.com\n\tsystemadmin gw@example.com\n</MESSENGER>\n");
    model.Reload();
    EXPECT_EQ(model.Get("messenger"), R"({"smtpserver":"mx.example.com","systemadmin":"gw@example.com"})");
    EXPECT_EQ(model.Post("messenger", R"({"systemadmin":"not an address"})"),
              R"({"msg":"ValidationFailed","params":["systemadmin","not an address"]})");
}

TEST(Schema, RemoteManagerUsersAreTheUserSections) {
    SchemaModel model("<REMOTEMANAGER>\n\t<USER_ROOT>\n\t\tRIGHTS read,write\n\t</USER_ROOT>\n"
                      "\t<USER_ADMIN>\n\t\tALLOWIP 10.0.0.0/8\n\t\tRIGHTS read\n\t</USER_ADMIN>\n</REMOTEMANAGER>\n");
    EXPECT_EQ(model.Get("remotemanager/users"),
              R"({"ROOT":{"allowip":[],"rights":{"read":true,"write":true}},)"
              R"("ADMIN":{"allowip":["10.0.0.0/8"],"rights":{"read":true,"write":false}}})");
    EXPECT_EQ(model.Put("remotemanager/users", "ops", R"({"rights":{"read":true}})"), "ok");
    EXPECT_NE(model.Text().find("\t<USER_ops>\n\t\trights read\n\t</USER_ops>\n"), std::string::npos) << model.Text();
    for (const char* name : {"ROOT", "root"}) {
        EXPECT_EQ(model.Delete("remotemanager/users", name),
                  std::string(R"({"msg":"ObjectMustNotBeDeleted","params":[")") + name + "\"]}");
    }
    EXPECT_EQ(model.Delete("remotemanager/users", "ADMIN"), "ok");
    EXPECT_EQ(model.Text().find("USER_ADMIN"), std::string::npos);
    EXPECT_NE(model.Text().find("USER_ROOT"), std::string::npos);
}

TEST(Schema, ProxyFlagsAndListeners) {
    const std::string text =
        "<SERVICES>\n\tpop3 no\n\timap no\n</SERVICES>\n"
        "<WEBAPI_SERVER>\n\tLISTEN 443\n</WEBAPI_SERVER>\n"
        "<HTTP_PROXY>\n\tHTTP_ADDR 10.0.0.1\n\tHTTP_PORT 8080\n\tHTTP_ALTERNATE_PORTS 3128\n</HTTP_PROXY>\n"
        "<POP3_PROXY>\n\tPOP3_SERVER mail.example.com\n</POP3_PROXY>\n";
    SchemaModel model(text);
    EXPECT_EQ(model.Get("remotemanager/webapiserver"), R"({"listen":["0.0.0.0:443"]})");
    EXPECT_EQ(model.Get("services/httpproxy"), R"({"listen":["10.0.0.1:8080","10.0.0.1:3128"],"enable":true})");

    // The flag goes to SERVICES under the service's key; null and absent
    // members keep their values.
    EXPECT_EQ(model.Post("services/pop3proxy", R"({"enable":true,"pop3_server":null})"), "ok");
    EXPECT_NE(model.Text().find("<SERVICES>\n\tpop3 yes\n\timap no\n</SERVICES>\n"), std::string::npos) << model.Text();
    EXPECT_NE(model.Text().find("\tPOP3_SERVER mail.example.com\n"), std::string::npos);

    // A new listener list replaces the port keys; the address key stays.
    EXPECT_EQ(model.Post("services/httpproxy", R"({"listen":["0.0.0.0:3128"]})"), "ok");
    EXPECT_NE(model.Text().find("<HTTP_PROXY>\n\tHTTP_ADDR 10.0.0.1\n\tlisten 0.0.0.0:3128\n</HTTP_PROXY>\n"),
              std::string::npos)
        << model.Text();
    model.Reload();
    EXPECT_EQ(model.Get("services/httpproxy"), R"({"listen":["0.0.0.0:3128"],"enable":true})");

    // A scan setting must exist.
    const std::string before = model.Text();
    EXPECT_EQ(model.Post("services/pop3proxy", R"({"scanner_rule":"none"})"),
              R"({"msg":"ReferenceNotResolved","params":["none","SMTP/SCANSETTINGS"]})");
    EXPECT_EQ(model.Text(), before);
}

TEST(Schema, SecretsAreMaskedAndTheMaskKeepsThem) {
    SchemaModel model(
        "<INTERNET>\n\t<PROXY>\n\t\tAUTH_PASS s3cret\n\t</PROXY>\n</INTERNET>\n"
        "<ACCESS>\n\t<NETWORKS>\n\t\t<LDAP>\n\t\t\tauthldapurl ldap://old.example.com\n"
        "\t\t\tauthldapbindpassword bindsecret\n\t\t</LDAP>\n\t</NETWORKS>\n</ACCESS>\n");
    const std::string json = model.Get("");
    EXPECT_EQ(json.find("s3cret"), std::string::npos);
    EXPECT_EQ(json.find("bindsecret"), std::string::npos);
    EXPECT_EQ(model.Get("global/ldap"),
              R"({"authldapurl":"ldap://old.example.com","authldapbinddn":"","authldapbindpassword":"********"})");
    EXPECT_NE(model.Get("internet").find(R"("auth_pass":"********")"), std::string::npos);

    // The mask written back keeps the password; an ldaps:// URL is stored
    // as given.
    EXPECT_EQ(model.Post("global/ldap", R"({"authldapurl":"ldaps://ldap.example.com","authldapbindpassword":"********"})"),
              "ok");
    EXPECT_NE(model.Text().find("\t\t\tauthldapurl ldaps://ldap.example.com\n\t\t\tauthldapbindpassword bindsecret\n"),
              std::string::npos)
        << model.Text();
    // A new password is written; a refused one is not shown in the answer.
    EXPECT_EQ(model.Post("internet", R"({"auth_pass":"n3w-pass"})"), "ok");
    EXPECT_NE(model.Text().find("\t\tAUTH_PASS n3w-pass\n"), std::string::npos);
    EXPECT_EQ(model.Post("internet", R"({"auth_pass":"no"})"),
              R"({"msg":"ValidationFailed","params":["auth_pass","********"]})");
}

TEST(Schema, PermissionSetsFormsAndLists) {
    SchemaModel model(
        "<ACCESS>\n\t<URL_LISTS>\n\t</URL_LISTS>\n\t<PERMISSIONS>\n\t\t<used>\n\t\t</used>\n\t\t<unused>\n\t\t\textends used\n"
        "\t\t</unused>\n\t</PERMISSIONS>\n\t<NETWORKS>\n\t\t000 0.0.0.0/0 allow set used\n\t</NETWORKS>\n</ACCESS>\n");
    EXPECT_EQ(model.Get("access/url_lists"), "{}");
    EXPECT_EQ(model.Get("access/permissions/permission_sets/used"),
              R"({"encryptedfilebad":"inherit","mz_filebad":"inherit","extends":"","transferlimit":"","urls":{}})");
    // A set that a rule (or another set) names stays; one that none names goes.
    EXPECT_EQ(model.Delete("access/permissions/permission_sets", "used"),
              R"({"msg":"ObjectIsReferenced","params":["used"]})");
    EXPECT_EQ(model.Delete("access/permissions/permission_sets", "unused"), "ok");
    EXPECT_EQ(model.Text().find("unused"), std::string::npos);

    EXPECT_EQ(model.Put("access/lockpage/datacollector/forms", "f2", "{}"), "ok");
    EXPECT_EQ(model.Get("access/lockpage/datacollector/forms/f2"),
              R"({"label_email":"E-mail address","mail_subject":"Confirmation link","fields":{}})");
    EXPECT_NE(model.Text().find("<f2>"), std::string::npos);
}

// The built-in default text keeps its forms where the schema and the
// service read them first (lockpage/datacollector/forms), so the model of
// the factory configuration shows them and a rule may name them.
TEST(Schema, DefaultFormsAreWhereNetworkRulesFindThem) {
    SchemaModel model(DefaultConfigText());
    EXPECT_EQ(model.Get("access/lockpage/datacollector/forms/form1/fields/000"),
              R"({"key":"name","label":"Name","mandatory":true})");
    const std::string rule =
        R"({"network_rule_type":"subnet","subnet":"192.168.5.0/24","network_group":"","router":"","result":"allow",)"
        R"("use_sid":false,"branding":"","auth_type":"datacollector","auth_result":"","group_priority":"",)"
        R"("permission_set":"permission_all","form":"%s","redirecturl":"http://www.example.com/"})";
    auto with = [&](const char* form) {
        std::string body = rule;
        body.replace(body.find("%s"), 2, form);
        return R"({"003":)" + body + "}";
    };
    EXPECT_EQ(model.Post("access/networks/rules", with("form2")), "ok");
    EXPECT_NE(model.Text().find("003 192.168.5.0/24 allow auth datacollector permission_all form2 redirecturl "
                                "http://www.example.com/\n"),
              std::string::npos)
        << model.Text();
    EXPECT_EQ(model.Post("access/networks/rules", with("form3")),
              R"({"msg":"ReferenceNotResolved","params":["form3","ACCESS/LOCKPAGE/DATACOLLECTOR/FORMS"]})");
}
