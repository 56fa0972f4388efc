// The Windows helper library's exports, built natively: line lists, the
// configuration-text operations on them and the two syntax checks; and the
// cross-built DLL's export table when mingw-w64 is installed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "winhelper/VigiloxGuiExports.h"

namespace {

// GetNextLineMyStringList returns the line at p and moves p on, to null after the last line, so
// the loop needs no step of its own. The lines are copied into strings, which stay usable after
// the list is changed or deleted.
std::vector<std::string> All(VxGuiList list) {
    std::vector<std::string> out;
    for (VxGuiPosition p = GetHeadPositionMyStringList(list); p != nullptr;)
        out.emplace_back(GetNextLineMyStringList(&p, nullptr));
    return out;
}

// Ties a list to a scope, so it is also deleted when a failed ASSERT leaves the test early. Don't
// copy a holder: both copies would delete the same list.
struct ListHolder {
    VxGuiList list = CreateMyStringList();
    ~ListHolder() { DeleteMyStringList(list); }
};

// The process id keeps test processes that run at the same time off each other's files: without
// TMPDIR, process 42 gets /tmp/vxgui_42_lines.txt for "lines.txt".
std::string TempPath(const char* name) {
    const char* dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/vxgui_" + std::to_string(getpid()) + "_" + name;
}

// The command's standard output (and its exit status in *status).
std::string RunCommand(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // When the command can't be started, *status stays as the caller set it. Callers that check it
    // therefore start from -1, which can't pass for success.
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // The output is read to its end before this call, which waits for the command to finish. The
    // result is a wait status, not the bare exit code: exit code 1 arrives as 256 on Linux, so
    // compare it with 0 only.
    int rc = pclose(p);
    if (status != nullptr) *status = rc;
    return out;
}

std::string ReadParam(VxGuiList list, const char* path, int* rc) {
    const char* value = nullptr;
    *rc = CfgReadParam(&value, path, list);
    return *rc ? std::string(value) : std::string("<none>");
}

}  // namespace

TEST(VigiloxGuiLists, PositionsIndexesAndDelete) {
    ListHolder h;
    EXPECT_EQ(GetHeadPositionMyStringList(h.list), nullptr);
    EXPECT_EQ(GetTailPositionMyStringList(h.list), nullptr);
    VxGuiPosition a = AddLineMyStringList("one", h.list);
    VxGuiPosition b = AddLineMyStringList("two", h.list);
    EXPECT_EQ(GetHeadPositionMyStringList(h.list), a);
    EXPECT_EQ(GetTailPositionMyStringList(h.list), b);
    EXPECT_STREQ(GetAtLineMyStringList(b, nullptr), "two");
    EXPECT_EQ(GetCountMyStringList(h.list), 2);
    EXPECT_STREQ(GetLineMyStringList(1, h.list), "two");
    EXPECT_EQ(GetLineMyStringList(2, h.list), nullptr);
    EXPECT_EQ(GetLineMyStringList(-1, h.list), nullptr);
    // Walks with a copy, because the call overwrites the position it is given.
    VxGuiPosition p = a;
    EXPECT_STREQ(GetNextLineMyStringList(&p, nullptr), "one");
    EXPECT_EQ(p, b);
    EXPECT_STREQ(GetNextLineMyStringList(&p, nullptr), "two");
    EXPECT_EQ(p, nullptr);
    // There is nothing to compare here: the check is that deleting a null list returns at all.
    DeleteMyStringList(nullptr);
}

TEST(VigiloxGuiLists, ReadsFilesLineByLine) {
    std::string path = TempPath("lines.txt");
    // Longer than the 8191 characters that one list line takes from a file, so this line has to
    // arrive in two pieces.
    std::string longLine(9000, 'x');
    {
        std::ofstream f(path, std::ios::binary);
        f << "first\r\n  indented\n\n" << longLine << "\nlast";
    }
    ListHolder h;
    // Five lines in the file become six in the list: the long one counts twice, and "last" counts
    // although no line break ends it.
    EXPECT_EQ(AddLinesMyStringList(path.c_str(), h.list), 6);
    std::vector<std::string> lines = All(h.list);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1], "  indented");  // not joined to the line before
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], std::string(8191, 'x'));
    // The rest of the long line, 9000 - 8191 = 809 characters, follows as a line of its own;
    // nothing is dropped.
    EXPECT_EQ(lines[4], std::string(9000 - 8191, 'x'));
    EXPECT_EQ(lines[5], "last");

    { std::ofstream f(path, std::ios::binary | std::ios::trunc); }
    // An empty file and then a missing one both add 0 lines. The count of 6 at the end shows that
    // reading appends to the list and that neither call cleared it.
    EXPECT_EQ(AddLinesMyStringList(path.c_str(), h.list), 0);
    remove(path.c_str());
    EXPECT_EQ(AddLinesMyStringList(path.c_str(), h.list), 0);
    EXPECT_EQ(GetCountMyStringList(h.list), 6);
}

TEST(VigiloxGuiConfig, WriteReadReplaceAndQuote) {
    ListHolder h;
    // The list is empty at this point, so the write has to create the section's opening and
    // closing lines as well.
    EXPECT_NE(CfgWriteParam("8080", "proxy/port", h.list), 0);
    EXPECT_EQ(All(h.list), (std::vector<std::string>{"<proxy>", "\tport 8080", "</proxy>"}));
    // Writing an existing name replaces its line in place, so no second "port" appears. A name
    // with a blank is stored in quotes, which keeps "two" from being read as the name and "words"
    // as part of the value.
    EXPECT_NE(CfgWriteParam("9090", "proxy/port", h.list), 0);
    EXPECT_NE(CfgWriteParam("v", "proxy/two words", h.list), 0);
    EXPECT_EQ(All(h.list), (std::vector<std::string>{"<proxy>", "\tport 9090", "\t\"two words\" v", "</proxy>"}));
    int rc = 0;
    // Section and parameter names are found whatever their case.
    EXPECT_EQ(ReadParam(h.list, "PROXY/PORT", &rc), "9090");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(ReadParam(h.list, "proxy/missing", &rc), "<none>");
    EXPECT_EQ(rc, 0);
    // An empty path, or one that ends in either separator, names no parameter and is refused with
    // 0.
    EXPECT_EQ(CfgWriteParam("x", "", h.list), 0);
    EXPECT_EQ(CfgWriteParam("x", "proxy/", h.list), 0);
    EXPECT_EQ(CfgWriteParam("x", "proxy\\", h.list), 0);
    // A null value writes an empty one; '%' in a path is literal.
    EXPECT_NE(CfgWriteParam(nullptr, "proxy/empty", h.list), 0);
    EXPECT_EQ(ReadParam(h.list, "proxy/empty", &rc), "");
    EXPECT_EQ(rc, 1);
    // If the path were ever used as a format string, "%s" would be replaced and the name could not
    // be read back.
    EXPECT_NE(CfgWriteParam("p", "proxy/100%s", h.list), 0);
    EXPECT_EQ(ReadParam(h.list, "proxy/100%s", &rc), "p");
}

TEST(VigiloxGuiConfig, ReadTrimsBlanks) {
    ListHolder h;
    // The lines are added as raw text, since the blanks under test have to reach the reader
    // exactly as typed here.
    for (const char* l : {"<a>", "\tkey    padded value  \t", "\tbare", "</a>"}) AddLineMyStringList(l, h.list);
    int rc = 0;
    EXPECT_EQ(ReadParam(h.list, "a/key", &rc), "padded value");
    // A name with nothing after it counts as found with an empty value, hence rc 1. The path also
    // shows the backslash as a separator.
    EXPECT_EQ(ReadParam(h.list, "a\\bare", &rc), "");
    EXPECT_EQ(rc, 1);
}

TEST(VigiloxGuiConfig, SectionsListDeleteRenameExportImport) {
    ListHolder h;
    CfgWriteParam("1", "proxy/inner/x", h.list);
    CfgWriteParam("2", "proxy/y", h.list);
    CfgWriteParam("3", "next/z", h.list);
    EXPECT_EQ(CfgCreateSection("made/deeper", h.list), 1);

    ListHolder names;
    EXPECT_EQ(GetSectionList(h.list, names.list, "*"), 3);
    EXPECT_EQ(All(names.list), (std::vector<std::string>{"proxy", "next", "made"}));
    ListHolder vars;
    EXPECT_EQ(GetVarList(h.list, vars.list, "proxy/*"), 1);
    EXPECT_EQ(All(vars.list), (std::vector<std::string>{"y"}));

    ListHolder exported;
    EXPECT_EQ(CfgExportSection(exported.list, "proxy", h.list), 1);
    // The export holds what is inside the section, without the <proxy> lines themselves and with
    // the indentation it had in the full text.
    EXPECT_EQ(All(exported.list), (std::vector<std::string>{"\t<inner>", "\t\tx 1", "\t</inner>", "\ty 2"}));
    EXPECT_EQ(CfgExportSection(exported.list, "nothing", h.list), 0);

    EXPECT_NE(CfgRenameSection("next", "renamed", h.list), 0);
    // The first rename took the name "next" away, so the same call finds nothing to rename.
    EXPECT_EQ(CfgRenameSection("next", "again", h.list), 0);
    int rc = 0;
    EXPECT_EQ(ReadParam(h.list, "renamed/z", &rc), "3");

    EXPECT_EQ(CfgDeleteSection("proxy", h.list), 1);
    EXPECT_EQ(CfgDeleteSection("proxy", h.list), 0);
    // Still readable after "proxy" is gone: the deletion ended at that section's own closing line
    // and not at the one of "inner" or of a later section.
    EXPECT_EQ(ReadParam(h.list, "renamed/z", &rc), "3");
    EXPECT_EQ(ReadParam(h.list, "proxy/y", &rc), "<none>");

    ListHolder source;
    AddLineMyStringList("a 1", source.list);
    AddLineMyStringList("b 2", source.list);
    EXPECT_EQ(CfgImportSection(source.list, "made/deeper", h.list), 1);
    EXPECT_EQ(ReadParam(h.list, "made/deeper/b", &rc), "2");
    EXPECT_EQ(CfgImportSection(source.list, "", h.list), 0);

    // Only the named parameter goes; its neighbour "b" from the same import must survive.
    CfgDeleteVar("made/deeper/a", h.list);
    EXPECT_EQ(ReadParam(h.list, "made/deeper/a", &rc), "<none>");
    EXPECT_EQ(ReadParam(h.list, "made/deeper/b", &rc), "2");
}

TEST(VigiloxGuiSyntax, MailAndDomain) {
    struct Case { const char* text; int mail; int domain; };
    // Each text goes through both checks. A mail address needs at least two domain elements, while
    // a domain may have one, so "localhost" passes alone but not after "user@". Double dots are
    // accepted before the "@" and refused in a domain.
    const Case cases[] = {
        {"a..b@example.com", 1, 0},
        {"user@[192.168.0.1].example", 1, 0},
        {"user@[192.168.0.1]", 0, 0},  // one domain element
        {"user@localhost", 0, 0},
        {"\"\"@example.com", 0, 0},
        {"user@bad-.example.com", 0, 0},
        {"user@example.com", 1, 0},
        {"localhost", 0, 1},
        {"mail.example.com", 0, 1},
        {"example.com.", 0, 0},
        {"bad-.example.com", 0, 0},
        {"a..b", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isMail(c.text), c.mail) << "isMail(\"" << c.text << "\")";
        EXPECT_EQ(isDomain(c.text), c.domain) << "isDomain(\"" << c.text << "\")";
    }
}

#if defined(VX_GUI_DLL)
TEST(VigiloxGuiDll, ExportsDecoratedNamesAndImportsOnlySystemDlls) {
    std::string objdump = VX_MINGW_CXX;
    // Takes the objdump that belongs to the cross compiler: "i686-w64-mingw32-g++" becomes
    // "i686-w64-mingw32-objdump". The last "g++" is replaced, so one in a folder name stays. A
    // compiler name without "g++" would make replace throw.
    objdump.replace(objdump.rfind("g++"), 3, "objdump");
    int status = -1;
    std::string out = RunCommand(objdump + " -p '" + VX_GUI_DLL + "'", &status);
    ASSERT_EQ(status, 0) << out;
    // Names as 32-bit stdcall decorates them: an underscore in front, and after the "@" the bytes
    // of the arguments, four for each here. CfgReadParam takes three, hence @12. Changing an
    // export's parameters changes its name in this list.
    const char* exports[] = {"_CreateMyStringList@0", "_DeleteMyStringList@4", "_AddLineMyStringList@8",
                             "_AddLinesMyStringList@8", "_GetCountMyStringList@4", "_GetHeadPositionMyStringList@4",
                             "_GetTailPositionMyStringList@4", "_GetNextLineMyStringList@8",
                             "_GetAtLineMyStringList@8", "_GetLineMyStringList@8", "_CfgReadParam@12",
                             "_CfgWriteParam@12", "_CfgCreateSection@8", "_CfgDeleteSection@8",
                             "_CfgRenameSection@12", "_CfgDeleteVar@8", "_CfgExportSection@12",
                             "_CfgImportSection@12", "_GetSectionList@12", "_GetVarList@12", "_isMail@4",
                             "_isDomain@4", "_LogToFile@12"};
    // The "] " before and the line break after make the whole name match, not just a part of a
    // longer one.
    for (const char* e : exports) EXPECT_NE(out.find(std::string("] ") + e + "\n"), std::string::npos) << e;
    EXPECT_NE(out.find("i386"), std::string::npos);
    std::set<std::string> imports;
    // "DLL Name: " is 10 characters long. With a match at 100 and the line break at 122, the name
    // starts at 110 and has 122 - 100 - 10 = 12 characters, as KERNEL32.dll does.
    for (size_t at = out.find("DLL Name: "); at != std::string::npos; at = out.find("DLL Name: ", at + 1))
        imports.insert(out.substr(at + 10, out.find('\n', at) - at - 10));
    // No C runtime: the configuration program may bring any of its own.
    EXPECT_EQ(imports, (std::set<std::string>{"KERNEL32.dll"}));
}
#endif

// Runs a cross-built check program, which calls every export by name, under
// the given wine loader with its own prefix (only the first run of a build
// folder pays for setting it up).
static void RunWineCheck(const std::string& loader, const char* program, const char* prefix) {
    // GTEST_SKIP returns from this function only, not from the test that called it, so the tests
    // call it as their last step.
    if (system(("command -v " + loader + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << loader << " is not installed (Debian packages wine32 and wine64); the DLL's exports are "
                                  "checked natively and by its export table only";
    // wine32 is itself a 32-bit program: a kernel without 32-bit x86
    // support refuses it ("Exec format error").
    std::string probe = RunCommand(loader + " --version 2>&1");
    while (!probe.empty() && (probe.back() == '\n' || probe.back() == '\r')) probe.pop_back();
    // Searching backwards from position 0 can match only at the start, so an error text that
    // merely contains "wine-" doesn't count as a version.
    if (probe.rfind("wine-", 0) != 0)
        GTEST_SKIP() << loader << " cannot run here (" << probe.substr(0, 200)
                     << "); the DLL's exports are checked natively and by its export table only";
    // The program writes its lines into a report file beside it as well:
    // while wine sets up a new prefix on a loaded machine, the program's
    // console output can go missing although every check ran.
    std::string dir = std::filesystem::path(program).parent_path().string();
    std::string reportPath = dir + "/VigiloxGuiWineCheck.report";
    // A report left by an earlier run could otherwise pass for this one's if the program never got
    // to write its own.
    std::filesystem::remove(reportPath);
    // The change of folder makes the relative DLL and report names resolve beside the program,
    // where reportPath expects them. The time limit turns a hang into a non-zero status, and the
    // empty override disables mscoree and mshtml, whose absence would otherwise bring up wine's
    // install prompts.
    std::string cmd = "cd '" + dir + "' && WINEPREFIX='" + prefix +
                      "' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' DISPLAY= timeout 300 " + loader + " '" +
                      program + "' VigiloxGUI.dll VigiloxGuiWineCheck.report 2>&1";
    int status = -1;
    std::string out = RunCommand(cmd, &status);
    // A missing report reads as an empty string, which then fails the search for the closing line
    // below.
    std::ifstream in(reportPath, std::ios::binary);
    std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << out << "\nreport:\n" << report;
    // Needed besides the exit status: the closing line shows that the program reached its end and
    // counted no failure.
    EXPECT_TRUE(std::regex_search(report, std::regex(R"((^|\n)wine check done: passed \d+, failed 0\r?\n)")))
        << "report:\n" << report << "\noutput:\n" << out;
}

// The 32-bit DLL as the configuration program loads it.
TEST(VigiloxGuiDll, RunsUnderWine) {
#if defined(VX_GUI_WINE_CHECK32)
    RunWineCheck("wine", VX_GUI_WINE_CHECK32, VX_WINE_PREFIX32);
#else
    GTEST_SKIP() << "no mingw-w64 cross compiler: the DLL and its check program are not built";
#endif
}

// A 64-bit build of the same sources, where 32-bit programs cannot run: the
// Windows-only system calls and runtime helpers still run on wine.
TEST(VigiloxGuiDll, SameSourcesRunUnderWine64) {
#if defined(VX_GUI_WINE_CHECK64)
    // Falls back to a full path when wine64 isn't on the search path. RunWineCheck looks the
    // loader up again and skips if that doesn't exist either.
    std::string loader = system("command -v wine64 >/dev/null 2>&1") == 0 ? "wine64" : "/usr/lib/wine/wine64";
    RunWineCheck(loader, VX_GUI_WINE_CHECK64, VX_WINE_PREFIX64);
#else
    GTEST_SKIP() << "no 64-bit mingw-w64 cross compiler: the 64-bit test build is not made";
#endif
}
