// Response pages: fixed data, files below a base directory (and every way
// out of it), template pages with the gateway's page variables, and the
// data-collector form.

#include "webproxy/HTTPresponse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/acl/AccessControlContext.h"
#include "access/acl/PermissionNodes.h"
#include "PagesTestSupport.h"
#include "net/httpproto/HttpTables.h"
#include "webproxy/HttpPageVariables.h"

namespace {

namespace fs = std::filesystem;

using pagestest::Drain;
using pagestest::Sent;
using pagestest::Str;

std::string Pattern(size_t n) {
    std::string s(n, 0);
    // The fixed seed gives the same bytes on every run. They take arbitrary values, zeros
    // included, so code that treats content as text would show up.
    std::mt19937 rng(7);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// --- Static ---

TEST(HTTPresponseStatic, HeaderThenDataInPiecesOfTheSendBuffer) {
    // The page builds its pieces in this buffer, which belongs to the caller and has to outlive
    // the page.
    std::vector<u8> buffer(HTTPresponse::kSendBufferSize);
    const std::string data = Pattern(40000);
    const u8* begin = reinterpret_cast<const u8*>(data.data());
    // The data is given as begin and end pointers, the end being one past the last byte. The name
    // is used for the content type; no file of that name is opened.
    HTTPresponse::Static page("logo.png", begin, begin + data.size(), nullptr, buffer.data());
    EXPECT_EQ(page.GetContentLength(), 40000);
    EXPECT_FALSE(page.IsEarlyEof());
    // Takes a printf format and its arguments, so 3 with "%d" becomes "X-Count: 3". Lines appear
    // in the order in which they are added.
    page.AddHeader("Connection", "%s", "close");
    page.AddHeader("X-Count", "%d", 3);
    const u8* first = nullptr;
    i32 n = page.Read(first);
    // Pieces start at byte 9 and fill the buffer.
    EXPECT_EQ(first, buffer.data() + HTTPresponse::kPieceOffset);
    // A full first piece means that data follows the header within the same piece, without a short
    // one for the header alone.
    EXPECT_EQ(n, static_cast<i32>(HTTPresponse::kMaxPiece));
    // Every piece reuses the buffer: keep the first before reading on.
    std::string all(reinterpret_cast<const char*>(first), static_cast<size_t>(n));
    Sent rest = Drain(page);
    const std::string header =
        "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 40000\r\nConnection: close\r\n"
        "X-Count: 3\r\n\r\n";
    // An assertion, because the comparison of the data below makes sense only if the header has
    // exactly this length.
    ASSERT_EQ(all.substr(0, header.size()), header);
    all += rest.all;
    EXPECT_EQ(all.substr(header.size()), data);
    EXPECT_EQ(rest.headerLength, std::string::npos) << "only the first piece carries the header";
}

TEST(HTTPresponseStatic, ContentTypeByTheLastExtension) {
    // Only the part behind the last dot counts, and its case does not: "archive.tar.TXT" is
    // text/plain. A name without a dot and an empty name both fall back to
    // application/octet-stream.
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"index.html", "text/html"},
        {"archive.tar.TXT", "text/plain"},
        {"noextension", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    std::vector<u8> buffer(HTTPresponse::kSendBufferSize);
    for (const Case& c : cases) {
        const u8 byte = 'x';
        HTTPresponse::Static page(c.name, &byte, &byte + 1, nullptr, buffer.data());
        Sent sent = Drain(page);
        EXPECT_NE(sent.Header().find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos)
            << c.name << ": " << sent.Header();
        EXPECT_EQ(sent.Body(), "x") << c.name;
    }
}

// --- File ---

class HTTPresponseFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time out of each other's
        // directories.
        root = fs::temp_directory_path() /
               ("vx_pages_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same id may have left, such as links that would make
        // create_symlink fail.
        fs::remove_all(root);
        base = root / "www";
        alt = root / "alt";
        fs::create_directories(base / "sub");
        fs::create_directories(alt);
        Write(base / "ok.txt", "inside\n");
        Write(base / "sub" / "page.html", "<p>sub</p>");
        Write(base / "my file.txt", "blank in name");
        Write(base / "empty.bin", "");
        // Lies next to the base directory, one level up, so a single ".." that got through would
        // reach it.
        Write(root / "secret.txt", "SECRET");
        // A name that starts with the base directory's own path.
        Write(root / "wwwsecret", "SECRET");
        Write(alt / "only-alt.css", "body{}");
    }
    void TearDown() override { fs::remove_all(root); }

    static void Write(const fs::path& p, const std::string& text) {
        // The stream is a temporary and closes at the end of the statement, so the text is in the
        // file before a test opens it. An existing file is replaced.
        std::ofstream(p, std::ios::binary) << text;
    }

    // Serves requestPath under the prefix "/files"; throws OpenError.
    std::unique_ptr<HTTPresponse::File> Open(const char* requestPath, bool withAlt = false) {
        // All files opened in a test share one buffer, so one has to be read to its end, or given
        // up, before the next is read.
        return std::make_unique<HTTPresponse::File>(requestPath, "/files", base.c_str(),
                                                    withAlt ? alt.c_str() : nullptr, nullptr, buffer.data());
    }
    // Tries with both base directories, so true means that neither serves the path. Only OpenError
    // counts as a refusal; another exception leaves the function and fails the test.
    bool Refused(const char* requestPath) {
        try {
            Open(requestPath, true);
        } catch (const HTTPresponse::File::OpenError&) {
            return true;
        }
        return false;
    }

    fs::path root, base, alt;
    std::vector<u8> buffer = std::vector<u8>(HTTPresponse::kSendBufferSize);
};

TEST_F(HTTPresponseFile, EmptyFileIsContentLengthZeroWithoutType) {
    auto file = Open("/files/empty.bin");
    file->AddHeader("Connection", "keep-alive");
    EXPECT_EQ(file->GetContentLength(), 0);
    Sent sent = Drain(*file);
    // The missing Content-Type is intended: an empty file gets none, although a name with content
    // would.
    EXPECT_EQ(sent.all, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(sent.headerLength, sent.all.size());
    EXPECT_FALSE(file->IsEarlyEof());
}

TEST_F(HTTPresponseFile, ServesTheFileNamedByThePath) {
    // The query is cut off before the path is resolved, so the ".." in the second case has no
    // effect. Doubled slashes and "." vanish, ".." is fine while it stays inside, and both %20 and
    // + stand for a blank.
    struct Case {
        const char* path;
        const char* type;
        const char* body;
    } cases[] = {
        {"/files/ok.txt", "text/plain", "inside\n"},
        {"/files/ok.txt?x=1&y=/../secret.txt", "text/plain", "inside\n"},
        {"/files/sub/page.html", "text/html", "<p>sub</p>"},
        {"/files//sub//page.html", "text/html", "<p>sub</p>"},
        {"/files/sub/../ok.txt", "text/plain", "inside\n"},
        {"/files/my%20file.txt", "text/plain", "blank in name"},
        {"/files/my+file.txt", "text/plain", "blank in name"},
        {"/files/./sub/./page.html", "text/html", "<p>sub</p>"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<HTTPresponse::File> file;
        // Caught inside the loop so that one refused path is reported and the remaining cases
        // still run.
        try {
            file = Open(c.path);
        } catch (const HTTPresponse::File::OpenError& e) {
            ADD_FAILURE() << c.path << ": " << e.reason;
            continue;
        }
        Sent sent = Drain(*file);
        // The length is computed from the expected body: "inside\n" gives 7.
        std::string want = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.type +
                           "\r\nContent-Length: " + std::to_string(strlen(c.body)) + "\r\n\r\n";
        EXPECT_EQ(sent.Header(), want) << c.path;
        EXPECT_EQ(sent.Body(), c.body) << c.path;
    }
}

TEST_F(HTTPresponseFile, NoPathLeadsOutOfTheBaseDirectory) {
    // Links: one to a file outside, one to a directory outside, one inside.
    fs::create_symlink(root / "secret.txt", base / "outside-link");
    // The target is relative to the link's own directory, so "up" leads to root, where secret.txt
    // lies.
    fs::create_symlink("..", base / "up");
    fs::create_symlink("ok.txt", base / "inside-link");
    // Opening a FIFO for reading normally waits for a writer, and there is none here. The path has
    // to be refused without that wait.
    mkfifo((base / "fifo").c_str(), 0600);
    // Escapes are decoded before the path is judged, so %2e%2e and %2f count as dots and slashes.
    // "/files/up/www/ok.txt" would end inside the base but gets there through a link that leaves
    // it, and is refused too. The rest are directories, paths that are shorter than the prefix or
    // name nothing behind it, a FIFO, an encoded zero byte and a missing file.
    const char* refused[] = {
        "/files/../secret.txt",
        "/files/../../../../../../etc/passwd",
        "/files/%2e%2e/secret.txt",
        "/files/..%2fsecret.txt",
        "/files/sub/../../secret.txt",
        "/files/\\../secret.txt",
        // The base's own name as the start of a sibling's name.
        "/files/../wwwsecret",
        "/files/..%2F..%2Fwww%2F..%2Fwwwsecret",
        "/files/outside-link",
        "/files/up/secret.txt",
        "/files/up/www/ok.txt",
        "/files/sub",
        "/files/sub/",
        "/files/",
        "/files",
        "/fil",
        "/files/..",
        "/files/fifo",
        "/files/ok.txt%00.html",
        "/files/missing.txt",
    };
    const auto start = std::chrono::steady_clock::now();
    for (const char* path : refused) EXPECT_TRUE(Refused(path)) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "an open blocked";
    // A link that stays inside is served.
    auto file = Open("/files/inside-link");
    // What counts is where a link leads, not that it is one: this target, "ok.txt", is in the base
    // itself.
    EXPECT_EQ(Drain(*file).Body(), "inside\n");
    // ".." that climbs above the root stays at the base: this names ok.txt.
    file = Open("/files/../../ok.txt");
    EXPECT_EQ(Drain(*file).Body(), "inside\n");
}

TEST_F(HTTPresponseFile, AlternativeBaseServesWhatTheFirstLacks) {
    auto file = Open("/files/only-alt.css", true);
    Sent sent = Drain(*file);
    // The type comes from the requested name in the same way, whichever directory the file was
    // found in.
    EXPECT_NE(sent.Header().find("Content-Type: text/css\r\n"), std::string::npos) << sent.Header();
    EXPECT_EQ(sent.Body(), "body{}");
    // The first base wins when both have the file.
    Write(alt / "ok.txt", "alt copy");
    EXPECT_EQ(Drain(*Open("/files/ok.txt", true)).Body(), "inside\n");
    // ".." cannot be used to step from one base to the other: with the climb cut off, the path
    // asks for alt/only-alt.css below each base, and neither has it.
    EXPECT_TRUE(Refused("/files/../alt/only-alt.css"));
}

TEST_F(HTTPresponseFile, LargeFileInPiecesAndNeverPastItsAnnouncedSize) {
    const std::string data = Pattern(100000);
    Write(base / "big.bin", data);
    auto file = Open("/files/big.bin");
    // Grows after the header's size was taken: the extra bytes are not sent.
    std::ofstream(base / "big.bin", std::ios::binary | std::ios::app) << "TAIL";
    Sent sent = Drain(*file);
    EXPECT_NE(sent.Header().find("Content-Length: 100000\r\n"), std::string::npos);
    EXPECT_EQ(sent.Body(), data);
    EXPECT_GE(sent.pieces, 7u);
    // All announced bytes were delivered, so the end is regular even though the file has more.
    EXPECT_FALSE(file->IsEarlyEof());
}

TEST_F(HTTPresponseFile, FileCutShortAfterOpenEndsEarly) {
    Write(base / "shrink.bin", Pattern(50000));
    auto file = Open("/files/shrink.bin");
    // The header still promises 50000 bytes, but reading stops at 20000. The announced length can
    // no longer be met, and IsEarlyEof is how the caller learns of it.
    fs::resize_file(base / "shrink.bin", 20000);
    Sent sent = Drain(*file);
    EXPECT_NE(sent.Header().find("Content-Length: 50000\r\n"), std::string::npos);
    EXPECT_EQ(sent.Body().size(), 20000u);
    EXPECT_TRUE(file->IsEarlyEof()) << "the client must not wait for the missing bytes";
}

// --- The gateway, its page variables and template pages ---

class GatewayFixture : public pagestest::GatewayFixture {
protected:
    // Maps an unknown name to a text of its own, so a test can tell it from a known variable whose
    // value is empty. The name is passed with its length.
    std::string Var(const char* name) {
        FString value;
        int known = HttpPageVariables(gateway.get(), name, static_cast<u32>(strlen(name)), value);
        return known == FResponseReader::kVarUnknown ? "<unknown>" : Str(value);
    }
};

using HttpPageVariablesTest = GatewayFixture;

TEST_F(HttpPageVariablesTest, EveryVariableInAnyCase) {
    HTTPgw& gw = *gateway;
    gw.categoryNames.AssignCStr("Gambling, Adult");
    gw.countryNames.AssignCStr("Atlantis");
    gw.continentNames.AssignCStr("Oceania");
    gw.signatureName.AssignCStr("EICAR-Test-File");
    gw.downloadError.AssignCStr("Network-Error: connection refused");
    gw.request.protocol = kProtoFtp;
    gw.request.host.AssignCStr("example.test");
    gw.request.port = 2121;
    gw.request.path.AssignCStr("/pub/a b?x=1");
    // A local that the gateway will point to further down. Both pointers are set back to null
    // before the test ends, so the gateway does not keep one to a destroyed object.
    FAccessControl::PermissionSet set;
    set.settings.name.AssignCStr("staff");
    // Names are compared as a whole and without regard to case: neither "target" nor
    // "target_hostx" matches target_host. Values come back raw, the path with its blank and query
    // included; escaping is left to the page that inserts them.
    struct Case {
        const char* name;
        std::string value;
    } cases[] = {
        {"catnames", "Gambling, Adult"},
        {"countryname", "Atlantis"},
        {"continentname", "Oceania"},
        {"proto", "ftp"},
        {"permission", ""},
        {"client_ip", "127.0.0.1"},
        {"target_host", "example.test"},
        {"target_port", "2121"},
        {"target_path", "/pub/a b?x=1"},
        {"vdbsigname", "EICAR-Test-File"},
        {"errmsg", "Network-Error: connection refused"},
        {"reason", ""},
        {"CATNAMES", "Gambling, Adult"},
        {"Target_Host", "example.test"},
        {"ERRMSG", "Network-Error: connection refused"},
        {"target", "<unknown>"},
        {"target_hostx", "<unknown>"},
        {"", "<unknown>"},
    };
    for (const Case& c : cases) EXPECT_EQ(Var(c.name), c.value) << c.name;
    // The permission set in force: the current one, else the nearest on the
    // return stack.
    gw.accessControl->current = &set;
    EXPECT_EQ(Var("permission"), "staff");
    gw.accessControl->current = nullptr;
    gw.accessControl->returnStack[0] = &set;
    // returnTop is the number of entries in use, so with 1 the nearest set is the one at index 0.
    gw.accessControl->returnTop = 1;
    EXPECT_EQ(Var("PERMISSION"), "staff");
    gw.accessControl->returnTop = 0;
    gw.accessControl->returnStack[0] = nullptr;
    // The reason: the result text of a refused request, and only then.
    gw.requestLog.SetResultText("Request accepted");
    EXPECT_EQ(Var("reason"), "");
    gw.requestLog.SetDenyReason("Network-Filter:target-not-permitted");
    // The variable yields this text and not the deny reason set above. The deny reason only opens
    // the way for it: the earlier result text alone gave an empty value.
    gw.requestLog.SetResultText("Connecting to this port not permitted");
    EXPECT_EQ(Var("Reason"), "Connecting to this port not permitted");
}

using HTTPresponseTemplate = GatewayFixture;

FResponseFile* Parse(const std::string& text, FResponseFile& file) {
    FString error;
    // Fills the caller's object and goes on after a parse error, with the parser's message in the
    // test output.
    EXPECT_TRUE(file.LoadString(text.data(), static_cast<u32>(text.size()), error, false)) << Str(error);
    return &file;
}

TEST_F(HTTPresponseTemplate, HeaderEndsWithTheNoCacheLinesAtTheRequestVersion) {
    FResponseFile file;
    Parse("HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n\r\n<p>%TARGET_HOST%:%target_port% %nothing%</p>",
          file);
    // Overrides the version written in the page: its "HTTP/1.1" goes out as "HTTP/1.0".
    gateway->httpVersion = 0x100;
    gateway->request.host.AssignCStr("example.test");
    gateway->request.port = 80;
    // The function passed here resolves each %name% with the gateway as its context. A name it
    // does not know stays in the text as written, so %nothing% is still there in the body.
    HTTPresponse::Template page(file, HttpPageVariables, gateway.get());
    EXPECT_EQ(page.GetContentLength(), -1);
    EXPECT_FALSE(page.IsEarlyEof());
    // Added lines go behind the page's own and before the two no-cache lines, which close the
    // header.
    page.AddHeader("Connection", "close");
    Sent sent = Drain(page);
    EXPECT_EQ(sent.Header(),
              "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\nConnection: close\r\n"
              "Pragma: no-cache\r\nCache-Control: no-cache, no-store\r\n\r\n");
    EXPECT_EQ(sent.Body(), "<p>example.test:80 %nothing%</p>");
}

TEST_F(HTTPresponseTemplate, HostileRequestValuesAreEscapedInBodyAndHeader) {
    FResponseFile file;
    Parse("HTTP/1.1 403 Forbidden\r\nX-Blocked: %target_host%\r\n\r\n"
          "<a href=\"x\">%target_host%</a> %target_path% %errmsg% %catnames% %vdbsigname%",
          file);
    HTTPgw& gw = *gateway;
    // The line break would start a second header line if it were copied into X-Blocked as it is.
    gw.request.host.AssignCStr("evil<script>\"&\r\nSet-Cookie: a=b");
    gw.request.path.AssignCStr("/<img src=x onerror=alert(1)>");
    gw.downloadError.AssignCStr("<b>bad</b>");
    gw.categoryNames.AssignCStr("A&B");
    gw.signatureName.AssignCStr("\"quoted\"");
    HTTPresponse::Template page(file, HttpPageVariables, gateway.get());
    Sent sent = Drain(page);
    const std::string header = sent.Header();
    // No line of its own can start inside the header value.
    EXPECT_EQ(header.find("\r\nSet-Cookie"), std::string::npos) << header;
    // CR and LF become &#13; and &#10;, so "Set-Cookie:" stays within the value of X-Blocked.
    EXPECT_NE(header.find("X-Blocked: evil&lt;script&gt;&quot;&amp;&#13;&#10;Set-Cookie:"), std::string::npos)
        << header;
    const std::string body = sent.Body();
    // Checks that no value opens a tag or keeps its bare quote. The page's own link is not
    // affected, since only inserted values are escaped.
    for (const char* tag : {"<script", "<img", "<b>", "\"quoted"}) EXPECT_EQ(body.find(tag), std::string::npos) << tag;
    EXPECT_NE(body.find("evil&lt;script&gt;&quot;&amp;"), std::string::npos) << body;
    // Blanks stay blanks in page text: no tag can form from them.
    EXPECT_NE(body.find("/&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << body;
    EXPECT_NE(body.find("&lt;b&gt;bad&lt;/b&gt;"), std::string::npos) << body;
    EXPECT_NE(body.find("A&amp;B"), std::string::npos) << body;
    EXPECT_NE(body.find("&quot;quoted&quot;"), std::string::npos) << body;
}

TEST_F(HTTPresponseTemplate, LongPageInPiecesEqualsTheWholeRendering) {
    std::string text = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
    // The loop makes the rendering longer than two pieces, with variables spread all over it, so
    // piece borders fall at places the page text does not plan for.
    for (int i = 0; i < 3000; ++i) text += "row " + std::to_string(i) + " %target_host%\n";
    FResponseFile file;
    Parse(text, file);
    gateway->request.host.AssignCStr("h.test");
    // The whole rendering, through a reader alone.
    FResponseReader reference(HttpPageVariables, gateway.get(), file);
    // A bare reader knows neither the request's version nor the no-cache lines. Both are set by
    // hand to match what the template page sends.
    reference.httpVersion = gateway->httpVersion;
    reference.headerText.AssignCStr("Pragma: no-cache\r\nCache-Control: no-cache, no-store\r\n");
    FString whole;
    reference.RenderToString(whole);
    HTTPresponse::Template page(file, HttpPageVariables, gateway.get());
    Sent sent = Drain(page);
    EXPECT_GE(sent.pieces, 3u);
    EXPECT_EQ(sent.largestPiece, HTTPresponse::kMaxPiece);
    // Compares header and body together: text or a value cut at a piece border has to go on at the
    // same byte in the next piece, with nothing lost or repeated.
    EXPECT_EQ(sent.all, Str(whole));
    EXPECT_EQ(sent.Header(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                             "Pragma: no-cache\r\nCache-Control: no-cache, no-store\r\n\r\n");
}

TEST_F(HTTPresponseTemplate, CallersReaderKeepsItsConditionalFlag) {
    FResponseFile file;
    Parse("HTTP/1.1 200 OK\r\n\r\na<!--ELEVATE_PRIVILEGES b -->c", file);
    for (bool show : {false, true}) {
        // The page is given a reader that is already set up and must leave showConditional as it
        // is. Each pass makes a new reader over the same parsed file.
        auto* reader = new FResponseReader(HttpPageVariables, gateway.get(), file);
        reader->showConditional = show;
        HTTPresponse::Template page(reader, gateway.get());
        // Shown, the section contributes its text " b " with both blanks and without the comment
        // marks, hence "a b c". Hidden, it leaves nothing behind, hence "ac".
        EXPECT_EQ(Drain(page).Body(), show ? "a b c" : "ac") << show;
    }
}

// --- Data-collector form ---

using HTTPresponseDCFormTest = GatewayFixture;

// Brackets and bars make empty fields visible. %client_ip% shows that the gateway's variables work
// next to the form's own, and the unknown %other% renders as nothing, so the body ends with a
// blank.
const char kFormPage[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<form>"
    "%DC_LOOP_START%[%dc_field_key%|%Dc_Field_Label%|%dc_field_mandatory%]%dc_loop_end%"
    "</form>%client_ip% %other%";

TEST_F(HTTPresponseDCFormTest, FieldsInAscendingOrderOnceEach) {
    FAccessControl::DataCollectorForm form;
    // The third argument is the position in the form. The fields are entered as 3, 1, 2 and have
    // to come out as 1, 2, 3; the last argument decides between "mandatory" and an empty text.
    form.SetField("email", "E-Mail <b>address</b>", 3, true);
    form.SetField("name", "Name", 1, false);
    form.SetField("room", "Room", 2, true);
    AccessControlContext context;
    // The page finds the form through the access context here; the next test hands the form over
    // directly.
    context.lockForm = &form;
    FResponseFile file;
    Parse(kFormPage, file);
    HTTPresponse::DCForm page(file, gateway.get(), context);
    EXPECT_EQ(page.GetContentLength(), -1);
    page.AddHeader("Connection", "close");
    Sent sent = Drain(page);
    EXPECT_EQ(sent.Header(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
              "Pragma: no-cache\r\nCache-Control: no-cache, no-store\r\n\r\n");
    // Labels come from the configuration and go in unescaped.
    EXPECT_EQ(sent.Body(),
              "<form>[name|Name|][room|Room|mandatory][email|E-Mail <b>address</b>|mandatory]</form>"
              "127.0.0.1 ");
}

TEST_F(HTTPresponseDCFormTest, ManyFieldsAcrossPiecesAndWithoutAForm) {
    // More fields than one piece holds: the loop resumes across pieces.
    FAccessControl::DataCollectorForm form;
    std::vector<int> orders(1500);
    for (int i = 0; i < 1500; ++i) orders[i] = i;
    // Entering the fields in mixed order means that an ascending page cannot come from insertion
    // order. The fixed seed repeats the same order on every run.
    std::shuffle(orders.begin(), orders.end(), std::mt19937(3));
    for (int order : orders) {
        std::string key = "k" + std::to_string(order);
        // Key and position share the number and even ones are mandatory, so a field that is lost,
        // doubled or misplaced changes the text: order 2 gives "[k2|", twenty letters and
        // "|mandatory]".
        form.SetField(key.c_str(), std::string(20, 'L').c_str(), static_cast<u32>(order), order % 2 == 0);
    }
    FResponseFile file;
    Parse(kFormPage, file);
    HTTPresponse::DCForm page(file, gateway.get(), &form, nullptr);
    Sent sent = Drain(page);
    std::string want = "<form>";
    for (int i = 0; i < 1500; ++i)
        want += "[k" + std::to_string(i) + "|" + std::string(20, 'L') + "|" + (i % 2 == 0 ? "mandatory" : "") + "]";
    want += "</form>127.0.0.1 ";
    // Makes sure that the loop really was interrupted by piece borders; a page that fits one piece
    // would not test resuming.
    EXPECT_GT(sent.pieces, 2u);
    EXPECT_EQ(sent.Body(), want);

    // No form: the loop renders once with empty fields.
    HTTPresponse::DCForm none(file, gateway.get(), nullptr, nullptr);
    EXPECT_EQ(Drain(none).Body(), "<form>[||]</form>127.0.0.1 ");
}

}  // namespace
