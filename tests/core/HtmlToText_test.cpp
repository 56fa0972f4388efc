#include "core/text/HtmlToText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

// Converts into a separate buffer and in place; both must agree.
std::string Convert(const std::string& html) {
    std::string out(html.size() + 1, '#');
    HtmlToText(out.data(), html.c_str());
    std::string inPlace = html;
    HtmlToText(inPlace.data(), inPlace.c_str());
    EXPECT_STREQ(inPlace.c_str(), out.c_str()) << "in place: " << html;
    return std::string(out.c_str());
}

TEST(HtmlToText, TagsBreaksAndBlanks) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a<br>b", "a\r\n b"},
        {"a<br/>b", "a b"},  // not a line-break word: an ordinary tag
        {"a<BR>b<P>c</p>d</TR>e</div>f</h3>g", "a\r\n b\r\n c\r\n d\r\n e\r\n f\r\n g"},
        {"</hx>a", " a"},
        {"<td>x</td><td>y", "  x  y"},
        {"x<b>bold</b>", "x bold"},
        {"<b>  \r\n bold", " bold"},
        {"line\r\none", "lineone"},
        {"a&amp;b &lt;c&gt;", "a&b <c>"},
        {"x<a href=\"a>b\">link</a>", "x link"},
        {"x<a title=\"open>y", "x y"},        // a quote without its partner skips only itself
        {"x<a title=\"a\nb\">y", "x y"},      // quotes pair only on one line
        {"x<a <b>y", "x y"},                  // "<" inside a tag starts a new one
        {"a>b", "a b"},
        {"", ""},
        {"<", ""},
        {"plain", "plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(Convert(c.in), c.out) << "in \"" << c.in << "\"";
}

TEST(HtmlToText, HeadStyleAndScript) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"junk<html><head><title>T</title></head><body>text</body>", " text"},
        {"</head>kept", " kept"},  // no head element open: nothing is removed
        {"a<script>if (a<b) x = '</b>';</script>b", "a b"},
        {"a<SCRIPT type=x>code</Script >b", "a b"},
        {"a<style>p { color: red }</STYLE>b", "a b"},
        {"a<script>never closed", "a never closed"},
        {"a<scripts>x</scripts>b", "a b"},  // prefix match on the word
    };
    for (const Case& c : cases) EXPECT_EQ(Convert(c.in), c.out) << "in \"" << c.in << "\"";
}

// Many unclosed script tags must not make the pass quadratic: a failed search
// for the closing tag is not repeated.
TEST(HtmlToText, UnclosedScriptsStayLinear) {
    std::string html;
    for (int i = 0; i < 200000; ++i) html += "<script>";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Convert(html), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
