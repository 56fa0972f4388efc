// Response files: parsing into items and rendering with FResponseReader.

#include "service/pages/FResponseFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

#include "service/pages/FResponseReader.h"

namespace {

// Copies by length, so the result does not depend on a terminating zero.
std::string ResponseFileStr(const FString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

// Values that Lookup hands to the reader. A name present in both maps resolves as text, because
// that map is searched first.
struct Vars {
    std::map<std::string, std::string> text;  // escaped by the reader
    std::map<std::string, std::string> raw;   // inserted as they stand
};

// Variable callback for FResponseReader, with context being the Vars of the test. The name comes
// with a length, so the key is built from both instead of being read up to a terminator. The
// return code tells the reader whether to escape the value; for kVarUnknown value stays untouched,
// and the tests expect the %NAME% text to remain in the output.
int Lookup(void* context, const char* name, u32 length, FString& value) {
    Vars* vars = static_cast<Vars*>(context);
    std::string key(name, length);
    if (auto it = vars->text.find(key); it != vars->text.end()) {
        value.Assign(it->second.data(), static_cast<u32>(it->second.size()));
        return FResponseReader::kVarText;
    }
    if (auto it = vars->raw.find(key); it != vars->raw.end()) {
        value.Assign(it->second.data(), static_cast<u32>(it->second.size()));
        return FResponseReader::kVarRaw;
    }
    return FResponseReader::kVarUnknown;
}

struct Options {
    // The high byte is the major and the low byte the minor version: 256 (0x100) renders as
    // HTTP/1.0, 257 (0x101) as HTTP/1.1.
    u32 version = 256;
    const char* headerText = "";
    bool show = false;
    bool bodyOnly = false;
    // Must not exceed 4096, the size of the buffer in Render.
    u32 piece = 4096;
};

// Parses text and renders it in pieces of opt.piece bytes.
std::string Render(const std::string& text, Vars& vars, const Options& opt = Options()) {
    FResponseFile file;
    FString error;
    EXPECT_TRUE(file.LoadString(text.data(), static_cast<u32>(text.size()), error, opt.bodyOnly)) << ResponseFileStr(error);
    FResponseReader reader(Lookup, &vars, file);
    reader.httpVersion = opt.version;
    reader.headerText.AssignCStr(opt.headerText);
    reader.showConditional = opt.show;
    std::string out;
    u8 buf[4096];
    // A return of 0 ends the rendering. Short reads are fine, since just the n bytes reported are
    // appended.
    for (u32 n; (n = reader.Read(buf, opt.piece)) != 0;) out.append(reinterpret_cast<char*>(buf), n);
    return out;
}

const char kPage[] =
    "HTTP/1.1 403 Forbidden\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<html><body>Access to %HOST% denied. 100%% sure.</body></html>";

TEST(FResponseFile, StatusLineFollowsTheRequestVersion) {
    Vars vars;
    vars.text["HOST"] = "www.example.org";
    Options opt;
    // Has no line break at its end. The expected output shows one added, so the blank line still
    // closes the header; with an empty headerText no extra line appears at all.
    opt.headerText = "Content-Length: 61\r\nConnection: close";
    EXPECT_EQ(Render(kPage, vars, opt),
              "HTTP/1.0 403 Forbidden\r\n"
              "Content-Type: text/html\r\n"
              "Content-Length: 61\r\nConnection: close\r\n"
              "\r\n"
              "<html><body>Access to www.example.org denied. 100% sure.</body></html>");
    opt.version = 257;
    opt.headerText = "";
    EXPECT_EQ(Render(kPage, vars, opt),
              "HTTP/1.1 403 Forbidden\r\n"
              "Content-Type: text/html\r\n"
              "\r\n"
              "<html><body>Access to www.example.org denied. 100% sure.</body></html>");
}

// A text that does not open with a complete HTTP header is taken whole as the body, behind a
// generated 503 header. Even a text that begins like a status line comes out unchanged after it.
TEST(FResponseFile, WithoutStatusLineA503TextPage) {
    Vars vars;
    const char* bodies[] = {
        "Just a text.\n",
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n",  // no blank line
        "HTTP/1.1 2",                                      // too short for a status line
    };
    for (const char* body : bodies) {
        EXPECT_EQ(Render(body, vars),
                  std::string("HTTP/1.0 503 Service unavailable\r\nContent-Type: text/plain\r\n\r\n") + body)
            << body;
    }
}

// Two percent signs give one, and the scan runs from left to right: "%%%A%%%" reads as "%%",
// "%A%", "%%" and gives "%1%". Unknown names and a percent sign without a partner stay as written.
// A byte order mark is dropped only when its three bytes are complete, so the two-byte case passes
// through.
TEST(FResponseFile, VariablesPercentSignsAndBom) {
    Vars vars;
    vars.text["A"] = "1";
    vars.text["B B"] = "2";
    Options opt;
    opt.bodyOnly = true;
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"%A%%B B%", "12"},
        {"50%% of %A%", "50% of 1"},
        {"%%%A%%%", "%1%"},
        {"%UNKNOWN% and %A%", "%UNKNOWN% and 1"},
        {"lone % sign", "lone % sign"},
        {"%A", "%A"},
        {"\xEF\xBB\xBFwith bom %A%", "with bom 1"},
        {"\xEF\xBB", "\xEF\xBB"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Render(c.in, vars, opt), c.out) << c.in;
}

// Hidden sections vanish together with their markers. Shown ones lose just the opener and the
// closing "-->", while the blanks next to these stay: " q%X%q " becomes " qxq ". The lower-case
// opener shows that case does not matter.
TEST(FResponseFile, ConditionalSections) {
    Vars vars;
    vars.text["X"] = "x";
    Options opt;
    opt.bodyOnly = true;
    const std::string text =
        "a<!--QUARANTINE_STORE q%X%q -->b<!--elevate_privileges e-->c";
    EXPECT_EQ(Render(text, vars, opt), "abc");
    opt.show = true;
    EXPECT_EQ(Render(text, vars, opt), "a qxq b ec");

    // Both openers in one item: the table's first marker is split out
    // first, and the search goes on only behind it.
    opt.show = false;
    EXPECT_EQ(Render("1<!--QUARANTINE_STORE 2--><!--ELEVATE_PRIVILEGES 3-->4", vars, opt),
              "1<!--QUARANTINE_STORE 2-->4");
    // An unclosed section hides the rest.
    EXPECT_EQ(Render("1<!--ELEVATE_PRIVILEGES 2", vars, opt), "1");
}

// Text values are escaped in the header as well as in the body. The line break in TARGET becomes
// "&#13;&#10;", so the value cannot start a header line of its own. The raw LINK value keeps its
// markup.
TEST(FResponseFile, BlockPageEscapesInsertedValues) {
    Vars vars;
    vars.text["HOST"] = "<script>alert(\"x\")</script>.example";
    vars.text["TARGET"] = "evil\r\nSet-Cookie: a=b";
    vars.raw["LINK"] = "<a href=\"http://a.example/\">here</a>";
    const std::string page =
        "HTTP/1.1 403 Forbidden\r\n"
        "X-Blocked: %TARGET%\r\n"
        "\r\n"
        "<p>%HOST%</p>%LINK%";
    EXPECT_EQ(Render(page, vars),
              "HTTP/1.0 403 Forbidden\r\n"
              "X-Blocked: evil&#13;&#10;Set-Cookie:&#32;a=b\r\n"
              "\r\n"
              "<p>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;.example</p>"
              "<a href=\"http://a.example/\">here</a>");
}

TEST(FResponseFile, AnyPieceSizeGivesTheSameBytes) {
    Vars vars;
    vars.text["HOST"] = "host.example";
    Options opt;
    opt.headerText = "Content-Length: 10\r\n";
    const std::string whole = Render(kPage, vars, opt);
    // Size 1 stops the reader after each single byte, so a break falls inside variables, line ends
    // and the "%%" pair. The last size is one byte more than the whole output.
    for (u32 piece = 1; piece <= whole.size() + 1; ++piece) {
        opt.piece = piece;
        ASSERT_EQ(Render(kPage, vars, opt), whole) << "piece " << piece;
    }

    // The header end is reported in the Read that wrote its last byte.
    FResponseFile file;
    FString error;
    // The size of the array counts the terminating zero, which is not part of the page, hence the
    // minus one.
    ASSERT_TRUE(file.LoadString(kPage, sizeof kPage - 1, error, false));
    FResponseReader reader(Lookup, &vars, file);
    u8 buf[4096];
    u32 n = reader.Read(buf, sizeof buf);
    ASSERT_NE(reader.headerEndPos, nullptr);
    std::string rendered(reinterpret_cast<char*>(buf), n);
    // The 4 skips the blank line itself: headerEndPos is a pointer into the caller's buffer, just
    // past the header, where the body begins.
    size_t headerLen = rendered.find("\r\n\r\n") + 4;
    EXPECT_EQ(reader.headerEndPos - buf, static_cast<long>(headerLen));
}

// Accepts up to limit bytes, then refuses.
class LimitedSink : public CSeqWrite {
public:
    explicit LimitedSink(size_t limit) : m_limit(limit) {}
    u32 Write(const void* data, u32 len) override {
        // A block is taken whole or not at all. With a limit of 5000 and blocks of 1000, five fit
        // and the sixth is refused, since 5000 + 1000 exceeds the limit.
        if (m_got.size() + len > m_limit) return 0;
        m_got.append(static_cast<const char*>(data), len);
        return len;
    }
    std::string m_got;

private:
    size_t m_limit;
};

// Renders one loaded file through two separate readers, each starting from the beginning. The text
// is far longer than a block of 1000, so many writes are needed.
TEST(FResponseFile, WriterAndBodyOnlyValues) {
    Vars vars;
    vars.text["V"] = "<b>&";
    const std::string text = "mail body %V% " + std::string(9000, 'x');
    FResponseFile file;
    FString error;
    ASSERT_TRUE(file.LoadString(text.data(), static_cast<u32>(text.size()), error, true));
    std::string want = "mail body <b>& " + std::string(9000, 'x');  // body-only: values unchanged

    FResponseReader all(Lookup, &vars, file);
    LimitedSink big(1 << 20);
    EXPECT_TRUE(all.RenderToWriter(big, 1000));
    EXPECT_EQ(big.m_got, want);

    FResponseReader cut(Lookup, &vars, file);
    LimitedSink small(5000);
    EXPECT_FALSE(cut.RenderToWriter(small, 1000));
    // Everything accepted before the refusal must be an exact prefix of the output, with nothing
    // lost or repeated.
    EXPECT_EQ(small.m_got, want.substr(0, 5000));
}

TEST(FResponseFile, LoadFileAndItsErrors) {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char dir[] = "/tmp/vx_respXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/page.html";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("HTTP/1.1 404 Not Found\n\nmissing %HOST%", f);
    fclose(f);

    FResponseFile file;
    FString error;
    ASSERT_TRUE(file.LoadFile(path.c_str(), error, false));
    Vars vars;
    vars.text["HOST"] = "h";
    FResponseReader reader(Lookup, &vars, file);
    FString out;
    reader.RenderToString(out);
    // The line feeds of the file are kept as they stand, while the blank line that ends the header
    // is written as "\r\n".
    EXPECT_EQ(ResponseFileStr(out), "HTTP/1.0 404 Not Found\n\r\nmissing h");

    std::string missing = std::string(dir) + "/none.html";
    EXPECT_FALSE(file.LoadFile(missing.c_str(), error, false));
    EXPECT_EQ(ResponseFileStr(error), "response-file '" + missing + "': Failed to open");
    // A failed load also drops the items of the page loaded before, so no stale page can be
    // rendered.
    EXPECT_EQ(file.First(), nullptr);
    // A directory is refused with the same message as a missing file.
    EXPECT_FALSE(file.LoadFile(dir, error, false));
    EXPECT_EQ(ResponseFileStr(error), std::string("response-file '") + dir + "': Failed to open");

    // rmdir removes empty directories only, so the page has to go first.
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
