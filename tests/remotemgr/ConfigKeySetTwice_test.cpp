// A key set twice in a configuration text, or named like a section opened
// before it in the same section, as the two readers that look for it see
// it: the warning at load and WRITE CONFIG's refusal. Both must name the
// same lines for the same text, and the loader must drop exactly the lines
// that the warnings name.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "remotemgr/commands/ConfigTextCheck.h"
#include "service/config/ConfigLint.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "support/SampleFiles.h"

namespace {

// Two lines of one name: the key the loader drops and the line whose key or
// section keeps the name.
struct LinePair {
    int again = 0;
    int first = 0;
    bool section = false;  // first opened a section of the name
};

// The first refusal of the lint about a dropped key, and how many there are.
LinePair LintSetAgain(const std::string& path, int* count) {
    FString warnings;
    LintConfigFile(path.c_str(), warnings);
    static const std::regex kWarning(
        R"(line (\d+): section '[^']*', key '[^']*': (?:set again \(line (\d+) sets it first\) - keep one of the two )"
        R"(lines|named like the section of line (\d+) - rename the key or the section))");
    LinePair pair;
    *count = 0;
    std::istringstream lines(warnings.CStr());
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, kWarning)) continue;
        if (++*count == 1) pair = {std::stoi(m[1]), std::stoi(m[m[2].matched ? 2 : 3]), m[3].matched};
    }
    return pair;
}

// The values the loader keeps, in every section.
int KeptValues(const CCfgTree& tree) {
    int count = 0;
    for (CCfgTree::Cursor c = tree.FirstValue(); c != nullptr;) {
        tree.NextValue(&c, nullptr);
        count++;
    }
    for (CCfgTree::Cursor c = tree.FirstSubTree(); c != nullptr;) {
        CCfgTree* sub = nullptr;
        tree.NextSubTree(&c, &sub);
        count += KeptValues(*sub);
    }
    return count;
}

int ValueLines(const std::string& text) {
    int count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find_first_not_of(" \t\r");
        if (start != std::string::npos && line[start] != '#' && line[start] != '<') count++;
    }
    return count;
}

TEST(ConfigKeySetTwice, TheLoadWarningAndWriteConfigNameTheSameLines) {
    struct Case {
        const char* name;
        std::string text;
        LinePair expected;  // {0, 0}: no key set twice
        const char* place;  // as WRITE CONFIG names it
    };
    const Case cases[] = {
        // Keys may hold "/" (URLs of a list): none is the key of a
        // sub-section whose path reads the same.
        {"a quoted key with a slash beside a sub-section of that path",
         "<ACCESS>\n\"URLS/x\" 1\n<URLS>\nx 2\n</URLS>\n</ACCESS>\n", {}, nullptr},
        {"URL list entries that share a prefix with a sub-section",
         "<ACCESS>\n\"http://a.example/\" 1\n<http:>\n\"/a.example/\" 2\n</http:>\n</ACCESS>\n", {}, nullptr},
        {"a top-level key that spells a nested key's path",
         "<ACCESS>\n<URLS>\nx 2\n</URLS>\n</ACCESS>\n\"ACCESS/URLS/x\" 3\n", {}, nullptr},
        {"a URL set twice in other case", "<ACCESS>\n<URLS>\n\"http://a.example/x\" 1\n\"HTTP://A.example/x\" 2\n</URLS>\n</ACCESS>\n",
         {4, 3}, "ACCESS/URLS/HTTP://A.example/x"},
        {"the same key in nested and sibling sections",
         "<ACCESS>\nx 0\n<PERMISSIONS>\nx 1\n<p1>\nx 2\n</p1>\n<p2>\nx 3\n</p2>\n</PERMISSIONS>\n</ACCESS>\n", {},
         nullptr},
        {"a key set twice", "<WCCP>\ndesignated no\nenable no\nDESIGNATED yes\n</WCCP>\n", {4, 2}, "WCCP/DESIGNATED"},
        {"a key set again in the section opened again",
         "<ACCESS>\n<URLS>\nx 1\n</URLS>\n<urls>\nX 2\n</urls>\n</ACCESS>\n", {6, 3}, "ACCESS/urls/X"},
        {"comments that look like keys", "<WCCP>\n# enable yes\nenable no\n  # enable yes\n\t#enable\n</WCCP>\n", {},
         nullptr},
        {"a key quoted once and once not", "<WCCP>\nenable no\n\"enable\" yes\n</WCCP>\n", {3, 2}, "WCCP/enable"},
        {"tabs and blanks after the key, a key without value",
         "<WCCP>\nenable\tno\nenable  yes\nenable\n</WCCP>\n", {3, 2}, "WCCP/enable"},
        // The whole line is the key of a quote never closed.
        {"keys whose quote is not closed, apart after a blank", "<ACCESS>\n\"a b\n\"a c\n</ACCESS>\n", {}, nullptr},
        {"keys whose quote is not closed, the same", "<ACCESS>\n\"a b\n\"A B\n</ACCESS>\n", {3, 2}, "ACCESS/A B"},
        // The format has no continuation lines: the next line is a key of
        // its own.
        {"a line ending in a backslash", "<WCCP>\nenable no \\\nenable yes\n</WCCP>\n", {3, 2}, "WCCP/enable"},
        {"CR LF line ends", "<WCCP>\r\nenable no\r\nenable yes\r\n</WCCP>\r\n", {3, 2}, "WCCP/enable"},
        // The loader keeps a section's name over a key's that follows it.
        {"a top-level key named like a section before it", "<A>\n</A>\nA 1\n", {3, 1, true}, "A"},
        {"a key named like a sub-section closed before it, in other case",
         "<ACCESS>\n<URLS>\nx 1\n</URLS>\n\"urls\" 2\n</ACCESS>\n", {5, 2, true}, "ACCESS/urls"},
        {"a key named like a sub-section of an earlier opening of its section",
         "<ACCESS>\n<URLS>\n</URLS>\n</ACCESS>\n<access>\nURLS 1\n</access>\n", {6, 2, true}, "access/URLS"},
        {"a key named like a sub-section of another section", "<ACCESS>\n<P>\n<URLS>\n</URLS>\n</P>\nURLS 1\n</ACCESS>\n",
         {}, nullptr},
        {"a key named like a section opened after its own section",
         "<ACCESS>\nURLS 1\n</ACCESS>\n<URLS>\n</URLS>\n", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::TempDir dir;
        const std::string path = dir.path() + "/vigilox.conf";
        // A section the service reads, so that WRITE CONFIG takes the text
        // but for the key.
        const std::string text = c.text + "<SERVICES>\nhttp yes\n</SERVICES>\n";
        std::ofstream(path, std::ios::binary) << text;

        int warnings = 0;
        const LinePair lint = LintSetAgain(path, &warnings);
        FString_G reason;
        const bool taken = CheckConfigurationText(path.c_str(), reason);
        EXPECT_EQ(lint.again, c.expected.again);
        EXPECT_EQ(lint.first, c.expected.first);
        EXPECT_EQ(lint.section, c.expected.section);
        EXPECT_EQ(taken, c.expected.again == 0) << reason.CStr();
        if (!taken) {
            const std::string want =
                "line " + std::to_string(c.expected.again) + ": " + c.place +
                (c.expected.section ? " is the name of the section of line " + std::to_string(c.expected.first) +
                                          " (the service would not use this value)"
                                    : " is set again (line " + std::to_string(c.expected.first) + " sets it first");
            EXPECT_NE(std::string(reason.CStr()).find(want), std::string::npos) << reason.CStr();
        }

        // The loader drops exactly the lines that the warnings name.
        CCfgTree tree;
        CMyStreamStaticBuffer stream(text.data(), static_cast<u32>(text.size()));
        ASSERT_TRUE(tree.LoadFromStream(&stream));
        EXPECT_EQ(KeptValues(tree) + warnings, ValueLines(text));
    }
}

}  // namespace
