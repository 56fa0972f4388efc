/*
 * Tests the decoding of HTML entities into single Windows-1252 bytes, first with worked cases and
 * then against Python's own entity table. Both tests go through HtmlEntitiesDecode, which runs the
 * decoder into a separate buffer and in place and expects equal results. The Python script prints
 * one name and byte per line, and the second test turns each name back into an entity and decodes
 * it.
 */
#include "core/text/HtmlEntities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "support/CodecTestFiles.h"

namespace {

// The output buffer has just the input's length plus the zero, so decoding must not lengthen the
// text. In-place use depends on the same rule.
std::string HtmlEntitiesDecode(const std::string& in) {
    std::string out(in.size() + 1, '#');
    EXPECT_EQ(DecodeHtmlEntities(out.data(), in.c_str()), out.data());
    std::string inPlace = in;
    DecodeHtmlEntities(inPlace.data(), inPlace.data());
    EXPECT_STREQ(inPlace.c_str(), out.c_str()) << "in place: " << in;
    return std::string(out.c_str());
}

// Numbers without a Windows-1252 byte, such as 300, become "?", while 352 becomes 0x8A. Unknown
// names stay in the text unchanged.
TEST(DecodeHtmlEntities, NamedNumericAndUnknown) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a&amp;b&#65;c&#300;d&foo;&nbsp;", "a&bAc?d&foo; "},
        {"R&uml;", "R\xF6"},
        {"&#x41;", "?"},                 // strtol reads 0
        {"&#0;", "?"},
        {"&#255;&#256;", "\xFF?"},
        {"&#-5;", "?"},
        {"&#;", "?"},
        {"&AMP;", "&AMP;"},              // names compare with case
        {"&amp", "&amp"},                // no ";"
        {"&Aacute;", "\xC1"},
        {"&Aacutex;", "&Aacutex;"},      // 7 characters: not a name
        {"&&lt;", "&<"},
        {"&;", "&;"},
        {"&euro;&#352;&#160;", "\x80\x8A "},
        {"&#0065;", "A"},
        {"", ""},
        {"&", "&"},
    };
    for (const Case& c : cases) EXPECT_EQ(HtmlEntitiesDecode(c.in), c.out) << "in \"" << c.in << "\"";
}

// python3's html.entities and Windows-1252 codec give the same byte for every
// name of the table, except the three the system maps to other bytes.
TEST(DecodeHtmlEntities, TableAgreesWithPythonAndWindows1252) {
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Names starting with "#" are code points, the others are looked up in Python's table. The
    // line for euro reads "euro 128".
    const char* program =
        "import html.entities\n"
        "names = '''#160 #196 #214 #220 #223 #228 #246 #252 #352 #353 #376 #381 #382 AElig Aacute Acirc Agrave\n"
        "Aring Atilde Auml Ccedil ETH Eacute Ecirc Egrave Euml Iacute Icirc Igrave Iuml Ntilde OElig Oacute Ocirc\n"
        "Ograve Oslash Otilde Ouml THORN Uacute Ucirc Ugrave Uuml Yacute aacute acirc aelig agrave amp aring atilde\n"
        "auml bull ccedil copy dagger deg eacute ecirc egrave eth euml euro gt iacute icirc iexcl igrave iquest iuml\n"
        "laquo lt mdash micro middot nbsp ndash ntilde oacute ocirc oelig ograve ordf ordm oslash otilde ouml pound\n"
        "quot raquo reg szlig thorn uacute ucirc ugrave uml uuml yacute yuml'''.split()\n"
        "for n in names:\n"
        "    ch = chr(int(n[1:])) if n[0] == '#' else chr(html.entities.name2codepoint[n])\n"
        "    print(n, ch.encode('cp1252')[0])\n";
    std::string out;
    ASSERT_EQ(codectest::RunPython(dir, program, "", &out), 0);
    std::istringstream lines(out);
    std::string name;
    int byte;
    int count = 0;
    while (lines >> name >> byte) {
        ++count;
        std::string decoded = HtmlEntitiesDecode("&" + name + ";");
        // This has to stop the test on an empty result, since decoded[0] is read below.
        ASSERT_EQ(decoded.size(), 1u) << name;
        int expected = byte;
        // The codec gives 160 for the no-break space, but the decoder writes a plain blank, 32.
        // For uml the codec gives 168, while the decoder writes 0xF6, the byte of ouml.
        if (name == "#160" || name == "nbsp") expected = ' ';
        if (name == "uml") expected = 0xF6;
        EXPECT_EQ(static_cast<unsigned char>(decoded[0]), expected) << name;
    }
    // The loop simply ends at the first line it can't read, so the count catches empty or
    // shortened output.
    EXPECT_EQ(count, 100);
}

}  // namespace
