/*
 * Feeds JSON values to configuration value nodes and checks which ones each node type takes, what
 * text it then stores and which error answer a refusal gives. The first two tests are tables: a
 * row names a node type, a node name, a JSON value and the expected outcome, and Apply runs it on
 * a fresh node inside a request scope. The path test must set a working path root before its rows
 * run, and it clears that root afterwards. The file list test works on its nodes directly, because
 * it also reads the pending value that the request keeps beside the stored text.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "ApiErrors.h"
#include "TestSchema.h"
#include "service/dirs/WorkingDirectories.h"
#include "webapi/model/CMValidators.h"
#include "webapi/model/CMValues.h"

using namespace webapi_test;

namespace {

// Each instantiation has the same plain signature whatever T is, so a table row can hold its
// address as a function pointer. The node comes back as a raw pointer from new. Apply hands it to
// a container with AddChild and does not delete it itself.
template <class T>
WebApi::NodeConf* ValidatorsMake(const char* name) {
    auto* node = new T();
    node->SetName(name);
    return node;
}

// One table row. The strings are borrowed pointers, so whatever they point into must outlive the
// loop that runs the rows.
struct ValidatorsCase {
    // A plain function pointer takes both a ValidatorsMake instantiation and a lambda, but the
    // lambda must capture nothing. Rows that need a default set on the node use such a lambda.
    WebApi::NodeConf* (*make)(const char*);
    const char* name;
    // A string value carries its own quotes here. For a port, 80 would be a number, while "80" in
    // quotes is a text and is answered with WrongInputType.
    const char* json;  // the value as JSON text
    // This is compared as one whole text, so an error answer must match in key order and spacing
    // too. A stored empty text is written as "ok " with the space at its end.
    const char* want;  // "ok" and the stored text, or the error answer's JSON
};

// Takes the JSON value into a node under a container as a POST would; the
// node's text after success.
std::string Apply(const ValidatorsCase& c, CMyStringListT& text) {
    // The node gets its name and its parent before any value reaches it. Root is a local declared
    // first, so it outlives the document and the scope below.
    CMConfig root(kNoChildren);
    WebApi::NodeConf* node = c.make(c.name);
    root.AddChild(node);
    WebApi::JsonDocument document;
    document.Parse(c.json);
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a string. A typing error in a row's JSON is reported here with its
    // text, apart from the outcome check.
    EXPECT_FALSE(document.HasParseError()) << c.json;
    // The scope must be open before SetFromJson runs and stays open until the node's text has been
    // read.
    WebApi::RequestScope scope(&text);
    // The outcome is "ok" when the value is taken, otherwise the JSON of the error answer. The
    // lambda may capture by reference because its result is needed, and returned, in this same
    // statement.
    std::string outcome = Outcome([&] { node->SetFromJson(WebApi::JsonValueRef(document, node)); });
    // Only a success gets the stored text added, so a refusal stays the bare JSON. Port 65535
    // gives "ok 65535", and an accepted empty text gives "ok ".
    if (outcome == "ok") outcome += " " + std::string(node->GetValueText().CStr());
    return outcome;
}

// Builds the answer expected for a refused value: VF("files", "a<b") gives
// {"msg":"ValidationFailed","params":["files","a<b"]}. Nothing is escaped, so a name or value
// holding a quote or a backslash would not give valid JSON.
std::string VF(const char* name, const char* value) {
    return std::string(R"({"msg":"ValidationFailed","params":[")") + name + R"(",")" + value + R"("]})";
}

}  // namespace

// Every row gets a new node, so no row depends on the one before it. Rows mostly come in pairs
// around a limit, one value just taken and the next one refused, so a limit moved by one shows up
// as a failed row.
TEST(Validators, EachClassAcceptsItsValuesAndRefusesOthersWithTheErrorAnswer) {
    // Passwords of 3 to 32 characters are taken, so 32 and 33 stand on both sides of the upper
    // limit. The strings are named variables because the table keeps only their c_str() pointers,
    // and a temporary would be gone before the loop reads it.
    const std::string password32(32, 'p'), password33(33, 'p');
    // The added quotes make the text a JSON string. They do not count towards the length: json32
    // is 34 characters long and its value 32.
    const std::string json32 = "\"" + password32 + "\"", json33 = "\"" + password33 + "\"";
    const std::string stored32 = "ok " + password32;
    // The longest free text a configuration line can carry, and one more.
    const std::string text8000(8000, 't'), text8001(8001, 't');
    const std::string json8000 = "\"" + text8000 + "\"", json8001 = "\"" + text8001 + "\"";
    const std::string stored8000 = "ok " + text8000;
    // For a text that is too long the second parameter is a sentence about the limit, not the
    // refused value as in the other refusals.
    const std::string tooLong = VF("text_above", "at most 8000 characters");
    // Some rows guard against numbers that wrap. 65536 would be 0 in 16 bits, and
    // 18446744073709551617 is 2 to the power of 64 plus 1, so in 64 bits it would turn into a
    // harmless 1k. Others guard against a loose calendar: 2012-02-29 is taken because 2012 is a
    // leap year, and 2013-02-29 is refused. A time span may run past midnight, as 22:00-06:00
    // does, but 24:00 is no time of day.
    const ValidatorsCase cases[] = {
        {ValidatorsMake<CMString>, "text_above", json8000.c_str(), stored8000.c_str()},
        {ValidatorsMake<CMString>, "text_above", json8001.c_str(), tooLong.c_str()},
        // Integers: the bounds, a negative number shown as such, JSON types.
        {ValidatorsMake<CMPort>, "port", "0", R"({"msg":"ValidationFailed","params":["port","0"]})"},
        {ValidatorsMake<CMPort>, "port", "65536", R"({"msg":"ValidationFailed","params":["port","65536"]})"},
        {ValidatorsMake<CMPort>, "port", "1", "ok 1"},
        {ValidatorsMake<CMPort>, "port", "65535", "ok 65535"},
        {ValidatorsMake<CMPort>, "port", "80.5", R"({"msg":"WrongInputType","params":["port","Int"]})"},
        {ValidatorsMake<CMPort>, "port", "\"80\"", R"({"msg":"WrongInputType","params":["port","Int"]})"},
        {ValidatorsMake<CMMaxConnections>, "max_connections", "0", "ok 0"},
        {ValidatorsMake<CMMaxConnections>, "max_connections", "10000", "ok 10000"},
        {ValidatorsMake<CMMaxConnections>, "max_connections", "10001", R"({"msg":"ValidationFailed","params":["max_connections","10001"]})"},
        {ValidatorsMake<CMMaxConnections>, "max_connections", "-1", R"({"msg":"ValidationFailed","params":["max_connections","-1"]})"},
        {ValidatorsMake<CMDaysOfMonth>, "days_month", "0", R"({"msg":"ValidationFailed","params":["days_month","0"]})"},
        {ValidatorsMake<CMDaysOfMonth>, "days_month", "31", "ok 31"},
        {ValidatorsMake<CMDaysOfMonth>, "days_month", "32", R"({"msg":"ValidationFailed","params":["days_month","32"]})"},
        // Addresses.
        {ValidatorsMake<CMIpAddress>, "ip", "\"192.168.1.1\"", "ok 192.168.1.1"},
        {ValidatorsMake<CMIpAddress>, "ip", "\"192.168.1.1/24\"", "ok 192.168.1.1/24"},
        {ValidatorsMake<CMIpAddress>, "ip", "\"192.168.1\"", R"({"msg":"ValidationFailed","params":["ip","192.168.1"]})"},
        {ValidatorsMake<CMIpAddress>, "ip", "\"256.1.1.1\"", R"({"msg":"ValidationFailed","params":["ip","256.1.1.1"]})"},
        {ValidatorsMake<CMIpAddress>, "ip", "\"10.0.0.1x\"", R"({"msg":"ValidationFailed","params":["ip","10.0.0.1x"]})"},
        {ValidatorsMake<CMSubnet>, "client_ip", "\"10.0.0.0\"", "ok 10.0.0.0"},
        {ValidatorsMake<CMSubnet>, "client_ip", "\"10.0.0.0/8\"", "ok 10.0.0.0/8"},
        {ValidatorsMake<CMSubnet>, "client_ip", "\"10.0.0.0/255.0.0.0\"", "ok 10.0.0.0/255.0.0.0"},
        {ValidatorsMake<CMSubnet>, "client_ip", "\"0.0.0.0/0.0.0.0\"", "ok 0.0.0.0/0.0.0.0"},
        {ValidatorsMake<CMSubnet>, "client_ip", "\"10.0.0.0/33\"", R"({"msg":"ValidationFailed","params":["client_ip","10.0.0.0/33"]})"},
        {ValidatorsMake<CMSubnet>, "client_ip", "\"10.0.0.1-10.0.0.9\"", R"({"msg":"ValidationFailed","params":["client_ip","10.0.0.1-10.0.0.9"]})"},
        {ValidatorsMake<CMSubnet>, "client_ip", "\"10.0.0.0 \"", R"({"msg":"ValidationFailed","params":["client_ip","10.0.0.0 "]})"},
        {ValidatorsMake<CMSubnet>, "client_ip", "\"10.0.0.0/8x\"", R"({"msg":"ValidationFailed","params":["client_ip","10.0.0.0/8x"]})"},
        {ValidatorsMake<CMSubnet>, "client_ip", "\"10.0.0.0/255.0.255.0\"", R"({"msg":"ValidationFailed","params":["client_ip","10.0.0.0/255.0.255.0"]})"},
        {ValidatorsMake<CMIpWithPort>, "listen", "\"0.0.0.0:15639\"", "ok 0.0.0.0:15639"},
        {ValidatorsMake<CMIpWithPort>, "listen", "\"0.0.0.0\"", R"({"msg":"ValidationFailed","params":["listen","0.0.0.0"]})"},
        {ValidatorsMake<CMIpWithPort>, "listen", "\"0.0.0.0:0\"", R"({"msg":"ValidationFailed","params":["listen","0.0.0.0:0"]})"},
        {ValidatorsMake<CMIpWithPort>, "listen", "\"0.0.0.0:80x\"", R"({"msg":"ValidationFailed","params":["listen","0.0.0.0:80x"]})"},
        {ValidatorsMake<CMIpWithPort>, "listen", "\"0.0.0.0:65536\"", R"({"msg":"ValidationFailed","params":["listen","0.0.0.0:65536"]})"},
        {ValidatorsMake<CMIpWithPort>, "listen", "\"localhost:80\"", R"({"msg":"ValidationFailed","params":["listen","localhost:80"]})"},
        {ValidatorsMake<CMURL>, "url", "\"www.example.com/path?x=1\"", "ok www.example.com/path?x=1"},
        {ValidatorsMake<CMURL>, "url", "\"a b\"", R"({"msg":"ValidationFailed","params":["url","a b"]})"},
        {ValidatorsMake<CMURL>, "url", "\"a{b\"", R"({"msg":"ValidationFailed","params":["url","a{b"]})"},
        {ValidatorsMake<CMIpOrHostname>, "imap_server", "\"localhost\"", "ok localhost"},
        {ValidatorsMake<CMIpOrHostname>, "imap_server", "\"mail.example\"", "ok mail.example"},
        {ValidatorsMake<CMIpOrHostname>, "imap_server", "\"10.1.2.3\"", "ok 10.1.2.3"},
        {ValidatorsMake<CMIpOrHostname>, "imap_server", "\"-mail\"", R"({"msg":"ValidationFailed","params":["imap_server","-mail"]})"},
        {ValidatorsMake<CMIpOrHostname>, "imap_server", "\"mail.example/x\"", R"({"msg":"ValidationFailed","params":["imap_server","mail.example/x"]})"},
        // The value is the whole host: the port has a field of its own, and
        // an address with anything after it is no address.
        {ValidatorsMake<CMIpOrHostname>, "imap_server", "\"10.1.2.3:143\"", R"({"msg":"ValidationFailed","params":["imap_server","10.1.2.3:143"]})"},
        {ValidatorsMake<CMIpOrHostname>, "imap_server", "\"10.1.2.3 # office\"", R"({"msg":"ValidationFailed","params":["imap_server","10.1.2.3 # office"]})"},
        {ValidatorsMake<CMDomain>, "domain", "\"example.com\"", "ok example.com"},
        {ValidatorsMake<CMDomain>, "domain", "\"example\"", R"({"msg":"ValidationFailed","params":["domain","example"]})"},
        {ValidatorsMake<CMEmailAddress>, "email", "\"admin@example.com\"", "ok admin@example.com"},
        {ValidatorsMake<CMEmailAddress>, "email", "\"admin@example.com \"", R"({"msg":"ValidationFailed","params":["email","admin@example.com "]})"},
        {ValidatorsMake<CMEmailAddress>, "email", "\"admin.example.com\"", R"({"msg":"ValidationFailed","params":["email","admin.example.com"]})"},
        {ValidatorsMake<CMDomainOrMail>, "target_domain", "\"example.com\"", "ok example.com"},
        {ValidatorsMake<CMDomainOrMail>, "target_domain", "\"a@mail.example\"", "ok a@mail.example"},
        {ValidatorsMake<CMDomainOrMail>, "target_domain", "\"@example.com\"", R"({"msg":"ValidationFailed","params":["target_domain","@example.com"]})"},
        // Names.
        {ValidatorsMake<CMDatacollectorFormFieldKey>, "key", "\"email\"", R"({"msg":"ValidationFailed","params":["key","email"]})"},
        {ValidatorsMake<CMDatacollectorFormFieldKey>, "key", "\"Email\"", "ok Email"},
        {ValidatorsMake<CMDatacollectorFormFieldKey>, "key", "\"e_mail\"", "ok e_mail"},
        {ValidatorsMake<CMDatacollectorFormFieldKey>, "key", "\"e mail\"", R"({"msg":"ValidationFailed","params":["key","e mail"]})"},
        {ValidatorsMake<CMFileName>, "listblack", "\"*.exe\"", "ok *.exe"},
        {ValidatorsMake<CMFileName>, "listblack", "\"a/b.exe\"", R"({"msg":"ValidationFailed","params":["listblack","a/b.exe"]})"},
        {ValidatorsMake<CMFileName>, "listblack", "\"c:x\"", R"({"msg":"ValidationFailed","params":["listblack","c:x"]})"},
        {ValidatorsMake<CMBranding>, "branding", "\"logo\"", "ok logo"},
        {ValidatorsMake<CMBranding>, "branding", "\"my logo\"", R"({"msg":"ValidationFailed","params":["branding","my logo"]})"},
        {ValidatorsMake<CMBranding>, "branding", "\"logo*\"", R"({"msg":"ValidationFailed","params":["branding","logo*"]})"},
        {ValidatorsMake<CMFileExtension>, "file", "\"*.exe\"", "ok *.exe"},
        {ValidatorsMake<CMFileExtension>, "file", "\"a|b\"", R"({"msg":"ValidationFailed","params":["file","a|b"]})"},
        // Times and dates, read strictly.
        {ValidatorsMake<CMTimespan>, "time", "\"08:00-17:30\"", "ok 08:00-17:30"},
        {ValidatorsMake<CMTimespan>, "time", "\"22:00-06:00\"", "ok 22:00-06:00"},
        {ValidatorsMake<CMTimespan>, "time", "\"24:00-01:00\"", R"({"msg":"ValidationFailed","params":["time","24:00-01:00"]})"},
        {ValidatorsMake<CMTimespan>, "time", "\"8-17\"", R"({"msg":"ValidationFailed","params":["time","8-17"]})"},
        {ValidatorsMake<CMTimespan>, "time", "\"08:60-09:00\"", R"({"msg":"ValidationFailed","params":["time","08:60-09:00"]})"},
        {ValidatorsMake<CMTimespan>, "time", "\"08:00-17:30x\"", R"({"msg":"ValidationFailed","params":["time","08:00-17:30x"]})"},
        {ValidatorsMake<CMTime>, "time", "\"23:59\"", "ok 23:59"},
        {ValidatorsMake<CMTime>, "time", "\"24:00\"", R"({"msg":"ValidationFailed","params":["time","24:00"]})"},
        {ValidatorsMake<CMDate>, "enddate", "\"1970-01-01\"", "ok 1970-01-01"},
        {ValidatorsMake<CMDate>, "enddate", "\"2050-12-31\"", "ok 2050-12-31"},
        {ValidatorsMake<CMDate>, "enddate", "\"2012-02-29\"", "ok 2012-02-29"},
        {ValidatorsMake<CMDate>, "enddate", "\"1969-12-31\"", R"({"msg":"ValidationFailed","params":["enddate","1969-12-31"]})"},
        {ValidatorsMake<CMDate>, "enddate", "\"2051-01-01\"", R"({"msg":"ValidationFailed","params":["enddate","2051-01-01"]})"},
        {ValidatorsMake<CMDate>, "enddate", "\"2013-13-01\"", R"({"msg":"ValidationFailed","params":["enddate","2013-13-01"]})"},
        {ValidatorsMake<CMDate>, "enddate", "\"2013-02-31\"", R"({"msg":"ValidationFailed","params":["enddate","2013-02-31"]})"},
        {ValidatorsMake<CMDate>, "enddate", "\"2013-02-29\"", R"({"msg":"ValidationFailed","params":["enddate","2013-02-29"]})"},
        {ValidatorsMake<CMDate>, "enddate", "\"2013-04-31\"", R"({"msg":"ValidationFailed","params":["enddate","2013-04-31"]})"},
        {ValidatorsMake<CMDate>, "enddate", "\"2013-01-01x\"", R"({"msg":"ValidationFailed","params":["enddate","2013-01-01x"]})"},
        // Passwords: the length counts; a refused one is never shown.
        {ValidatorsMake<CMPassword>, "auth_pass", "\"ab\"", R"({"msg":"ValidationFailed","params":["auth_pass","********"]})"},
        {ValidatorsMake<CMPassword>, "auth_pass", "\"abc\"", "ok abc"},
        {ValidatorsMake<CMPassword>, "auth_pass", json32.c_str(), stored32.c_str()},
        {ValidatorsMake<CMPassword>, "auth_pass", json33.c_str(), R"({"msg":"ValidationFailed","params":["auth_pass","********"]})"},
        // Spam levels: numbers from 0 to 10 only.
        {ValidatorsMake<CMSpamLevel>, "spamlevel", "\"3.0\"", "ok 3.0"},
        {ValidatorsMake<CMSpamLevel>, "spamlevel", "\"7.0\"", "ok 7.0"},
        {ValidatorsMake<CMSpamLevel>, "spamlevel", "\"10\"", "ok 10"},
        {ValidatorsMake<CMSpamLevel>, "spamlevel", "\"11\"", R"({"msg":"ValidationFailed","params":["spamlevel","11"]})"},
        {ValidatorsMake<CMSpamLevel>, "spamlevel", "\"10.5\"", R"({"msg":"ValidationFailed","params":["spamlevel","10.5"]})"},
        {ValidatorsMake<CMSpamLevel>, "spamlevel", "\"-1\"", R"({"msg":"ValidationFailed","params":["spamlevel","-1"]})"},
        {ValidatorsMake<CMSpamLevel>, "spamlevel", "\"high\"", R"({"msg":"ValidationFailed","params":["spamlevel","high"]})"},
        {ValidatorsMake<CMSpamLevel>, "spamlevel", "\"7.5x\"", R"({"msg":"ValidationFailed","params":["spamlevel","7.5x"]})"},
        // Sizes.
        {ValidatorsMake<CMDataSizeWithUnit>, "maxsize", "\"128M\"", "ok 128M"},
        {ValidatorsMake<CMDataSizeWithUnit>, "maxsize", "\"2G\"", "ok 2G"},
        {ValidatorsMake<CMDataSizeWithUnit>, "maxsize", "\"10m\"", "ok 10m"},
        {ValidatorsMake<CMDataSizeWithUnit>, "maxsize", "\"1023g\"", "ok 1023g"},
        {ValidatorsMake<CMDataSizeWithUnit>, "maxsize", "\"1024g\"", R"({"msg":"ValidationFailed","params":["maxsize","1024g"]})"},
        {ValidatorsMake<CMDataSizeWithUnit>, "maxsize", "\"2GB\"", R"({"msg":"ValidationFailed","params":["maxsize","2GB"]})"},
        {ValidatorsMake<CMDataSizeWithUnit>, "maxsize", "\"1.5G\"", R"({"msg":"ValidationFailed","params":["maxsize","1.5G"]})"},
        {ValidatorsMake<CMDataSizeWithUnit>, "maxsize", "\"512\"", R"({"msg":"ValidationFailed","params":["maxsize","512"]})"},
        {ValidatorsMake<CMDataSizeWithUnit>, "maxsize", "\"18446744073709551617k\"", R"({"msg":"ValidationFailed","params":["maxsize","18446744073709551617k"]})"},
        // An empty text is never checked: refused only on a required node.
        {ValidatorsMake<CMURL>, "url", "\"\"", R"({"msg":"MandatoryFieldMissing","params":["url"]})"},
        {[](const char* name) -> WebApi::NodeConf* {
             auto* node = ValidatorsMake<CMDate>(name);
             // An empty default makes the empty text acceptable, unlike the CMURL row above, which
             // has no default and answers MandatoryFieldMissing. The cast is valid because the
             // line before made exactly this type.
             static_cast<CMDate*>(node)->SetDefault("");
             return node;
         },
         "enddate", "\"\"", "ok "},
    };
    CMyStringListT text;
    // The comparison is by content, since Apply returns a std::string. EXPECT lets the remaining
    // rows run after a failure, and the name and JSON tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(Apply(c, text), c.want) << c.name << " " << c.json;
}

// The root must be in place before the rows run, because an absolute path is judged against it.
// The test uses a new temporary directory, so the result does not depend on where the program is
// installed.
TEST(Validators, PathsStayInsideTheInstallationDirectory) {
    // This has to be a writable array, not a pointer to a literal: mkdtemp replaces the six X
    // characters in place with the name it made.
    char pattern[] = "/tmp/vx-paths-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    ASSERT_TRUE(SetWorkingPathRoot(root.c_str()));
    const std::string inside = "\"" + root + "/log/global\"";
    // An absolute path below the root is stored as it was given. It is not shortened to the
    // relative log/global.
    const std::string storedInside = "ok " + root + "/log/global";
    // Dot segments are followed, not merely searched for at the start: log/../../etc enters log,
    // returns to the root and then leaves it, so it is refused. The test itself creates no
    // log/global, so the accepted rows do not rely on it making that directory.
    const ValidatorsCase cases[] = {
        {ValidatorsMake<CMPath>, "path", "\"log/global\"", "ok log/global"},
        {ValidatorsMake<CMPath>, "path", inside.c_str(), storedInside.c_str()},
        {ValidatorsMake<CMPath>, "path", "\"/var/log\"", R"({"msg":"ValidationFailed","params":["path","/var/log"]})"},
        {ValidatorsMake<CMPath>, "path", "\"../log\"", R"({"msg":"ValidationFailed","params":["path","../log"]})"},
        {ValidatorsMake<CMPath>, "path", "\"log/../../etc\"", R"({"msg":"ValidationFailed","params":["path","log/../../etc"]})"},
        {ValidatorsMake<CMPath>, "path", "\"log*\"", R"({"msg":"ValidationFailed","params":["path","log*"]})"},
        // Empty is refused even where the node has a default.
        {[](const char* name) -> WebApi::NodeConf* {
             auto* node = ValidatorsMake<CMPath>(name);
             // A usable default does not help here: the empty text is still answered with
             // MandatoryFieldMissing. That differs from the CMDate row of the first test, where an
             // empty default lets the empty text through.
             static_cast<CMPath*>(node)->SetDefault("log/global");
             return node;
         },
         "path", "\"\"", R"({"msg":"MandatoryFieldMissing","params":["path"]})"},
    };
    CMyStringListT text;
    // A failed EXPECT does not leave the test, so the root is still cleared and the directory
    // removed below. An ASSERT here would skip both.
    for (const auto& c : cases) EXPECT_EQ(Apply(c, text), c.want) << c.json;
    // The root is set through a free function and outlives this test's variables, so it is cleared
    // for the tests that run later in the same process.
    SetWorkingPathRoot(nullptr);
    // rmdir removes only an empty directory, which suffices as long as the test puts nothing into
    // it.
    rmdir(root.c_str());
}

// A posted entry leaves two texts: the mask in the node and the form with a type in the request.
// For "bad.exe=x" the part from the equals sign on is dropped, the node keeps bad.exe and the
// pending value becomes bad.exe=any. With "=x" there is no mask before the sign, so the text stays
// whole in both places.
TEST(Validators, FileListEntriesAreMasksWrittenWithTheirType) {
    struct FileCase {
        const char* json;
        const char* stored;
        const char* pending;
    } cases[] = {
        {"\"bad.exe\"", "bad.exe", "bad.exe=any"},
        {"\"bad.exe=x\"", "bad.exe", "bad.exe=any"},
        {"\"=x\"", "=x", "=x"},
    };
    CMyStringListT text;
    // The scope is opened here and not through Apply, because the pending value is read from the
    // current request after SetFromJson and must still be there.
    WebApi::RequestScope scope(&text);
    for (const auto& c : cases) {
        // A new node for each row, used without a parent container, so a mask stored by one row
        // cannot pass for the result of the next.
        CMFile file;
        file.SetName("files");
        WebApi::JsonDocument document;
        document.Parse(c.json);
        file.SetFromJson(WebApi::JsonValueRef(document, &file));
        EXPECT_STREQ(file.GetValueText().CStr(), c.stored) << c.json;
        // Both sides are C strings, so EXPECT_STREQ compares the characters where EXPECT_EQ would
        // compare addresses.
        EXPECT_STREQ(WebApi::Request().pendingValue.CStr(), c.pending) << c.json;
    }
    // Text from the configuration keeps the mask only.
    CMFile loaded;
    // SetValueText is the way in for configuration text, with no JSON involved. The type after the
    // equals sign is cut off, so *.pdf=exe leaves *.pdf.
    loaded.SetValueText("*.pdf=exe");
    EXPECT_STREQ(loaded.GetValueText().CStr(), "*.pdf");
    CMFile bad;
    // The name is needed because the error answer gives it as its first parameter.
    bad.SetName("files");
    WebApi::JsonDocument document;
    document.Parse("\"a<b\"");
    // Only this call is expected to be refused, so it goes through Outcome to get the answer as
    // text. The request scope opened above is still in force.
    EXPECT_EQ(Outcome([&] { bad.SetFromJson(WebApi::JsonValueRef(document, &bad)); }), VF("files", "a<b"));
}
