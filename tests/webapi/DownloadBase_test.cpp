// The base line of a configuration download: which lines of an uploaded
// text are taken as one, and what of the text goes on to the service (every
// other line at its number).

#include <gtest/gtest.h>

#include <string>

#include "webapi/server/DownloadBase.h"

namespace {

using WebApi::DownloadBase;

const std::string kDigestHex(64, 'a');
const std::string kOtherDigestHex = std::string(63, 'a') + "b";
const std::string kDownloadBaseLine =
    "# download base " + kDigestHex +
    " (an upload of this file is refused when the configuration was changed since)";

TEST(DownloadBase, BaseLinesAreTakenAndEveryOtherLineKeepsItsNumber) {
    struct Case {
        const char* name;
        std::string text;
        DownloadBase found;
        std::string out; // the text that goes on (when found)
    };
    const Case cases[] = {
        {"none", "a 1\r\nb 2\r\n", DownloadBase::kNone, ""},
        {"last, CR LF", "a 1\r\n" + kDownloadBaseLine + "\r\n", DownloadBase::kFound, "a 1\r\n"},
        {"last, no line end", "a 1\n" + kDownloadBaseLine, DownloadBase::kFound, "a 1\n"},
        {"last, blank lines after it", "a 1\r\n" + kDownloadBaseLine + "\r\n\r\n \t\r\n",
         DownloadBase::kFound, "a 1\r\n\r\n \t\r\n"},
        {"with lines after it", "a 1\r\n" + kDownloadBaseLine + "\r\nb 2\r\n", DownloadBase::kFound,
         "a 1\r\n\r\nb 2\r\n"},
        {"LF only, with lines after it", "a 1\n" + kDownloadBaseLine + "\nb 2\n",
         DownloadBase::kFound, "a 1\n\nb 2\n"},
        {"indented", "a 1\r\n\t  " + kDownloadBaseLine + "\r\n", DownloadBase::kFound, "a 1\r\n"},
        {"its note edited", "a 1\r\n# download base " + kDigestHex + " kept by ops\r\n",
         DownloadBase::kFound, "a 1\r\n"},
        {"the digest alone", "# download base " + kDigestHex, DownloadBase::kFound, ""},
        {"twice the same", kDownloadBaseLine + "\r\na 1\r\n" + kDownloadBaseLine + "\r\n",
         DownloadBase::kFound, "\r\na 1\r\n"},
        {"two different",
         kDownloadBaseLine + "\r\na 1\r\n# download base " + kOtherDigestHex + "\r\n",
         DownloadBase::kConflict, ""},
        // Only the exact form is a base line: anything else is a comment
        // the text keeps.
        {"upper-case digest", "# download base " + std::string(64, 'A') + "\r\n",
         DownloadBase::kNone, ""},
        {"a digest too short", "# download base " + std::string(63, 'a') + "\r\n",
         DownloadBase::kNone, ""},
        {"a digest too long", "# download base " + std::string(65, 'a') + "\r\n",
         DownloadBase::kNone, ""},
        {"another comment", "#download base " + kDigestHex + "\r\n", DownloadBase::kNone, ""},
        {"in a value", "a # download base " + kDigestHex + "\r\n", DownloadBase::kNone, ""},
    };
    for (const Case& c : cases) {
        FString_G hex, out;
        out.SetCStr("untouched");
        const DownloadBase found =
            WebApi::TakeDownloadBase(c.text.data(), c.text.data() + c.text.size(), hex, out);
        EXPECT_EQ(static_cast<int>(found), static_cast<int>(c.found)) << c.name;
        if (c.found != DownloadBase::kFound) continue;
        EXPECT_STREQ(hex.CStr(), kDigestHex.c_str()) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), out.Length()), c.out)
            << c.name;
    }
}

// The base of a download is the text as the download shows it: a secret
// changed meanwhile changes nothing a download shows, any other line does.
TEST(DownloadBase, TheBaseIsTheTextAsADownloadShowsIt) {
    auto line = [](std::initializer_list<const char*> lines) {
        CMyStringListT list;
        for (const char* l : lines)
            list.AddTail(l);
        FString_G text;
        WebApi::DownloadBaseLine(list, text);
        return std::string(text.CStr());
    };
    const std::string base =
        line({"<INTERNET>", "<PROXY>", "AUTH_PASS one", "</PROXY>", "</INTERNET>"});
    EXPECT_EQ(base.rfind("# download base ", 0), 0u) << base;
    EXPECT_EQ(base, line({"<INTERNET>", "<PROXY>", "AUTH_PASS two", "</PROXY>", "</INTERNET>"}));
    EXPECT_NE(base, line({"<INTERNET>", "<PROXY>", "AUTH_PASS one", "AUTH_USER x", "</PROXY>",
                          "</INTERNET>"}));
    EXPECT_EQ(base.find("one"), std::string::npos);
    // What a download carries is read back as its base.
    const std::string text = "a 1\r\n" + base + "\r\n";
    FString_G hex, out;
    EXPECT_EQ(static_cast<int>(
                  WebApi::TakeDownloadBase(text.data(), text.data() + text.size(), hex, out)),
              static_cast<int>(DownloadBase::kFound));
    EXPECT_EQ(base.substr(16, 64), hex.CStr());
}

} // namespace
