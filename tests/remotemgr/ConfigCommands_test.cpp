// The template and environment commands in sessions against the server
// module: who may run them, what they send, and the custom template files
// they leave.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "RemoteManagerFixture.h"
#include "access/names/GeoTables.h"
#include "access/names/UrlFilterNameTable.h"
#include "streams/FileTestUtil.h"
#include "streams/store/CInfoStore.h"
#include "streams/store/SystemVariables.h"
#include "streams/version/ModuleVersionRecord.h"

namespace fs = std::filesystem;

namespace {

using rmtest::LineClient;
using rmtest::ServerTest;

// Starts with the full text of kSyntax, so tests compare the whole line: the 501 code alone does
// not tell a refusal for lack of rights from a malformed command.
const char* const kConfigInsufficient = "501 Syntax error in parameters or arguments; Insufficient privileges";
const char* const kSyntax = "501 Syntax error in parameters or arguments";

// Takes a new client through greeting, version announcement and login, reading one answer per step
// so that the caller's next Read belongs to its own command. A failed ASSERT here leaves this
// helper only; the calling test runs on and fails at its next exchange.
void LogIn(LineClient& c, u16 port, const char* user, const char* password) {
    ASSERT_TRUE(c.Connect(port));
    ASSERT_EQ(c.Read().substr(0, 4), "220 ");
    ASSERT_EQ(c.Ask("GUIVERSION 1.9.0"), "231 1.9.0 is compatible");
    ASSERT_EQ(c.Ask(std::string("LOGIN ") + user + " " + password).substr(0, 4), "230 ");
}

// The lines of one dot block, unstuffed.
std::vector<std::string> ConfigCommandsReadBlock(LineClient& c) {
    // Takes the closing dot off the connection but not the status line behind it, which callers
    // read themselves. A connection closed midway returns the lines so far, just like a complete
    // block; the caller's next Read is what shows the difference.
    std::vector<std::string> lines;
    // The end test looks at the raw line, before a dot is removed: a text line of one dot arrives
    // as ".." and is kept as ".", while a bare "." ends the block.
    for (std::string line = c.Read(); line != "." && line != "<closed>"; line = c.Read())
        lines.push_back(line.rfind('.', 0) == 0 ? line.substr(1) : line);
    return lines;
}

// Counterpart of ConfigCommandsReadBlock: cuts the text at LF, drops one CR before it and doubles
// a leading dot, so LF and CR LF input go out alike. The final dot gets no line end here, unlike
// the lines before it; that is left to Send. The server's answer stays unread for the caller.
void SendBlock(LineClient& c, const std::string& text) {
    std::string data;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        data += (line.rfind('.', 0) == 0 ? "." : "") + line + "\r\n";
        // Without a further LF the position must be set to the end by hand: npos + 1 wraps to 0
        // and would send the text again forever. Text ending in LF also stops here, so "a\n" is
        // one line, with no empty one after it.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    c.Send(data + ".");
}

class ConfigCommandsTest : public ServerTest {
protected:
    void SetUp() override {
        // The base class has to run first, as the paths below are built on its dir.
        ServerTest::SetUp();
        fs::create_directories(dir + "/image/messages");
        filetest::WriteFile(dir + "/image/messages/blocked.htm", "<html>\nBlocked: %URL%\n</html>\n");
        // The leading dot makes this template go through dot stuffing when it is read back.
        filetest::WriteFile(dir + "/image/messages/virus.txt", ".dotted first line\nVirus found\n");
    }
};

// The steps share one session and depend on their order. The second finds the copy saved by the
// first and removes it (230); the third sends the default again with no copy left, and so gets 231
// instead. The default on disk has bare LF, so the second step also shows that line ends do not
// count as a change, while the fourth shows that a missing line break does.
TEST_F(ConfigCommandsTest, WriteTemplateKeepsOnlyCopiesThatDiffer) {
    LineClient c;
    LogIn(c, port, "admin", "Secret-1");
    const std::string custom = dir + "/conf/messages/blocked.htm";
    struct Step {
        const char* name;
        const char* text;   // null: no data is asked for
        const char* answer;
        bool customAfter;
    } steps[] = {
        {"changed text is saved", "<html>\nYou may not: %URL%\n</html>\n", "232 Custom file saved", true},
        {"default text with CR LF removes the copy", "<html>\r\nBlocked: %URL%\r\n</html>\r\n",
         "230 Data matches default, custom file removed", false},
        {"default text again is ignored", "<html>\nBlocked: %URL%\n</html>\n", "231 Data matches default, ignored",
         false},
        {"same lines joined differently differ", "<html>Blocked: %URL%\n</html>\n", "232 Custom file saved", true},
    };
    for (const Step& step : steps) {
        // Has to be an ASSERT: if the server did not ask for text, the block would arrive as
        // commands and later answers would be out of step.
        ASSERT_EQ(c.Ask("WRITE TEMPLATE blocked.htm"), "331 Receiving text, end with <CR><LF>.<CR><LF>") << step.name;
        SendBlock(c, step.text);
        EXPECT_EQ(c.Read(), step.answer) << step.name;
        EXPECT_EQ(fs::exists(custom), step.customAfter) << step.name;
    }
    // The saved copy holds the lines as sent, with CR LF.
    EXPECT_EQ(filetest::ReadFile(custom), "<html>Blocked: %URL%\r\n</html>\r\n");
    // No temporary file is left in tmp/.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/tmp"), fs::directory_iterator()), 3);
}

TEST_F(ConfigCommandsTest, WriteTemplateRefusesNamesBeforeAnyData) {
    // The target of the "../../conf/secret.txt" case: two levels up from either conf/messages or
    // image/messages is dir, so the name would reach this file from both.
    filetest::WriteFile(dir + "/conf/secret.txt", "keep");
    LineClient c;
    LogIn(c, port, "admin", "Secret-1");
    struct Case {
        const char* line;
        const char* answer;
    } cases[] = {
        {"WRITE TEMPLATE", kSyntax},
        {"WRITE TEMPLATE ../../conf/secret.txt", kSyntax},
        {"WRITE TEMPLATE ..", kSyntax},
        {"WRITE TEMPLATE sub\\..\\x", kSyntax},
        {"WRITE TEMPLATE /etc/passwd", kSyntax},
        {"WRITE TEMPLATE missing.htm", "531 missing.htm is unknown"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(c.Ask(k.line), k.answer) << k.line;
        // Nothing was asked for: the next command is answered as usual.
        EXPECT_EQ(c.Ask("NOOP").substr(0, 4), "231 ") << k.line;
    }
    EXPECT_EQ(filetest::ReadFile(dir + "/conf/secret.txt"), "keep");
}

TEST_F(ConfigCommandsTest, ReadTemplatesListsDefaultsAndCopies) {
    fs::create_directories(dir + "/conf/messages");
    filetest::WriteFile(dir + "/conf/messages/virus.txt", "Custom virus page\n");
    // A directory among the defaults; the exact comparison at the end has no entry for it, so
    // listing it fails the test.
    fs::create_directories(dir + "/image/messages/subdir");
    LineClient c;
    LogIn(c, port, "reader", "Secret-3");
    ASSERT_EQ(c.Ask("READ TEMPLATES"), "334 Transmitting message-templates");
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    // Each template is a header line followed by a dot block. Reading the block inside the loop
    // leaves the next Read at another header or at the closing 230 line.
    for (std::string line = c.Read(); line.rfind("230 ", 0) != 0 && line != "<closed>"; line = c.Read())
        got.emplace_back(line, ConfigCommandsReadBlock(c));
    // Directory order is not fixed, so the result is sorted to match the expected list. virus.txt
    // appears twice there, since a custom copy is listed beside its default and does not hide it.
    std::sort(got.begin(), got.end());
    const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
        {"CUSTOM \"virus.txt\"", {"Custom virus page"}},
        {"DEFAULT \"blocked.htm\"", {"<html>", "Blocked: %URL%", "</html>"}},
        {"DEFAULT \"virus.txt\"", {".dotted first line", "Virus found"}},
    };
    EXPECT_EQ(got, want);
}

TEST_F(ConfigCommandsTest, EnvironmentAnswers) {
    SetSystemVariables(g_infoStore.SystemVariables());
    // Two values in separate branches below stats: asking for stats/mail must give the first
    // alone, asking for the whole tree both.
    ASSERT_TRUE(g_infoStore.SetValueF("42", "stats/mail/received"));
    ASSERT_TRUE(g_infoStore.SetValueF("7", "stats/http/requests"));
    LineClient c;
    LogIn(c, port, "reader", "Secret-3");

    ASSERT_EQ(c.Ask("READ ENV"), "332 Transmitting values");
    std::vector<std::string> env = ConfigCommandsReadBlock(c);
    EXPECT_EQ(c.Read(), "230 Transfer complete");
    // An ASSERT because env[0] to env[4] are indexed below.
    ASSERT_EQ(env.size(), 5u);
    // The order counts, as names are matched by position; the trailing space makes the whole key
    // match and not just its beginning.
    const char* const names[] = {"HOSTNAME ", "VERSION ", "BUILDOS ", "OS ", "MODULEPATH "};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(env[i].rfind(names[i], 0), 0u) << env[i];
    EXPECT_EQ(env[1], std::string("VERSION ") + GetOwnVersionText());
    EXPECT_EQ(env[2], "BUILDOS LINUX64");

    ASSERT_EQ(c.Ask("READ INFOSTORE stats/mail"), "333 Transmitting tree");
    std::vector<std::string> mail = ConfigCommandsReadBlock(c);
    EXPECT_EQ(c.Read(), "230 Transfer complete");
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_NE(mail[0].find("received"), std::string::npos);
    EXPECT_NE(mail[0].find("42"), std::string::npos);

    ASSERT_EQ(c.Ask("READ INFOSTORE"), "333 Transmitting tree");
    std::vector<std::string> all = ConfigCommandsReadBlock(c);
    EXPECT_EQ(c.Read(), "230 Transfer complete");
    std::string joined;
    // Joined so that the search depends neither on the order of the lines nor on how the tree is
    // laid out.
    for (const std::string& line : all) joined += line + "\n";
    EXPECT_NE(joined.find("requests"), std::string::npos) << joined;
    EXPECT_NE(joined.find("received"), std::string::npos) << joined;

    // An unknown section is no error: the answer has the usual frame, 333 to 230, around an empty
    // block.
    ASSERT_EQ(c.Ask("READ INFOSTORE no/such/section"), "333 Transmitting tree");
    EXPECT_TRUE(ConfigCommandsReadBlock(c).empty());
    EXPECT_EQ(c.Read(), "230 Transfer complete");
}

// The expected lines end right after the space, so these tables give codes without a name text.
// Countries are expected from index 1, hence one line fewer than kGeoCountryCount, but continents
// from index 0 with the full count.
TEST_F(ConfigCommandsTest, NameTablesListEveryEntryButNone) {
    g_countryNameTable.Publish(BuildCountryNameTable());
    g_continentNameTable.Publish(BuildContinentNameTable());
    const char* const categories[] = {"news", "gambling"};
    g_categoryNameTable.Publish(BuildCategoryNameTable(categories, 2));
    Reload();
    struct Case {
        const char* line;
        std::vector<std::string> firstLines;
        size_t count;
    } cases[] = {
        {"READ COUNTRIES", {std::string(kGeoCountryCodes[1]) + " ", std::string(kGeoCountryCodes[2]) + " "},
         kGeoCountryCount - 1},
        {"READ CONTINENTS de", {std::string(kGeoContinentCodes[0]) + " "}, kGeoContinentCount},
        {"READ CATEGORIES fr", {"news ", "gambling "}, 2},
    };
    LineClient c;
    ASSERT_TRUE(c.Connect(port));
    c.Read();
    // Before a version announcement no one may list them; TMG may.
    EXPECT_EQ(c.Ask("READ COUNTRIES"), kConfigInsufficient);
    ASSERT_EQ(c.Ask("TMGVERSION 4.0.0"), "231 4.0.0 is compatible");
    for (const Case& k : cases) {
        ASSERT_EQ(c.Ask(k.line), "332 Transmitting values") << k.line;
        std::vector<std::string> lines = ConfigCommandsReadBlock(c);
        EXPECT_EQ(c.Read(), "230 Transfer complete") << k.line;
        EXPECT_EQ(lines.size(), k.count) << k.line;
        // Bounded by both sizes, so that a short answer shows as a wrong count and not as a read
        // past the end.
        for (size_t i = 0; i < k.firstLines.size() && i < lines.size(); ++i)
            EXPECT_EQ(lines[i], k.firstLines[i]) << k.line;
        for (const std::string& line : lines) EXPECT_NE(line.rfind("none ", 0), 0u) << k.line;
    }
    // The tables are global to the process; later tests would otherwise see the ones published
    // here.
    g_countryNameTable.ResetToBuiltIn();
    g_continentNameTable.ResetToBuiltIn();
    g_categoryNameTable.ResetToBuiltIn();
}

// The setup package, made by Python's zipfile: its first file item goes out
// as binary data under its name; directories are passed over.
TEST_F(ConfigCommandsTest, GuiSetupSendsTheFirstFileOfThePackage) {
    // Random bytes can include CR, LF and dots, so a transfer that treats the data as text would
    // show. At 70000 bytes the size also does not fit in 16 bits.
    const std::string payload = filetest::RandomBytes(70000, 7);
    filetest::WriteFile(dir + "/payload.bin", payload);
    const std::string script =
        "import zipfile,sys\n"
        "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
        "z.writestr(zipfile.ZipInfo('setup/'),'')\n"
        "z.write(sys.argv[2],'setup/VigiloxGUI Setup.exe')\n"
        "z.writestr('readme.txt','second item')\n"
        "z.close()\n";
    filetest::WriteFile(dir + "/mkzip.py", script);
    ASSERT_EQ(system(("python3 " + dir + "/mkzip.py " + dir + "/image/vigilox_gui_setup.zip " + dir + "/payload.bin")
                         .c_str()),
              0);
    LineClient c;
    ASSERT_TRUE(c.Connect(port));
    c.Read();
    ASSERT_EQ(c.Ask("TMGVERSION 4.0.0"), "231 4.0.0 is compatible");
    // The size in this line is the only mark of where the data ends, as no closing dot follows.
    // The name is the item's full path in the package.
    EXPECT_EQ(c.Ask("READ GUISETUP"),
              "330 " + std::to_string(payload.size()) + " \"setup/VigiloxGUI Setup.exe\" Transmitting binary data");
    std::string got(payload.size(), '\0');
    size_t have = 0;
    while (have < got.size()) {
        // Reads the socket directly, which relies on Read having taken nothing beyond the answer
        // line. One recv may return only part, and asking for no more than the remainder leaves
        // the 230 line for Read. On a close or error the rest stays zero and the comparison fails.
        ssize_t n = recv(c.Fd(), &got[have], got.size() - have, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    // EXPECT_TRUE keeps a mismatch from printing both binary strings.
    EXPECT_TRUE(got == payload) << "the data differs from the packed file";
    EXPECT_EQ(c.Read(), "230 Transfer complete");
    // The extracted copy is gone from tmp/.
    for (const auto& entry : fs::directory_iterator(dir + "/tmp"))
        EXPECT_NE(entry.path().filename().string().rfind("rm-", 0), 0u) << entry.path();
}

TEST_F(ConfigCommandsTest, VersionFileSendsTheUpdatersDump) {
    LineClient c;
    ASSERT_TRUE(c.Connect(port));
    c.Read();
    ASSERT_EQ(c.Ask("TMGVERSION 4.0.0"), "231 4.0.0 is compatible");
    // Asked before the file exists; the same session then finds it once written, so the lookup is
    // made anew for each request.
    EXPECT_EQ(c.Ask("READ VERSIONFILE"), "530 No Versionfile was found");
    fs::create_directories(dir + "/update");
    filetest::WriteFile(dir + "/update/modules.local", "<MODULES>\nvigilox 3.36.7.0\n</MODULES>\n");
    ASSERT_EQ(c.Ask("READ VERSIONFILE"), "331 Transmitting text");
    EXPECT_EQ(ConfigCommandsReadBlock(c), (std::vector<std::string>{"<MODULES>", "vigilox 3.36.7.0", "</MODULES>"}));
    EXPECT_EQ(c.Read(), "230 Transfer complete");
}

TEST_F(ConfigCommandsTest, PrivilegesOfTheCommands) {
    struct Case {
        const char* user;  // null: a TMG session
        const char* line;
        const char* answer;
    } cases[] = {
        {"reader", "WRITE CONFIG", kConfigInsufficient},
        {"reader", "WRITE TEMPLATE blocked.htm", kConfigInsufficient},
        {"reader", "READ VERSIONFILE", kConfigInsufficient},
        {nullptr, "READ ENV", kConfigInsufficient},
        {nullptr, "READ TEMPLATES", kConfigInsufficient},
        {"admin", "READ GUISETUP", kConfigInsufficient},
        {nullptr, "READ GUISETUP", "530 Setup not available"},
    };
    for (const Case& k : cases) {
        // A new connection for each case, so that no login or version announcement carries over.
        // The rights are not a simple ladder: admin is refused READ GUISETUP, while a TMG session
        // passes that check and gets 530 because this test makes no package.
        LineClient c;
        if (k.user != nullptr) {
            LogIn(c, port, k.user, k.user == std::string("admin") ? "Secret-1" : "Secret-3");
        } else {
            ASSERT_TRUE(c.Connect(port));
            c.Read();
            ASSERT_EQ(c.Ask("TMGVERSION 4.0.0"), "231 4.0.0 is compatible");
        }
        EXPECT_EQ(c.Ask(k.line), k.answer) << (k.user ? k.user : "tmg") << ": " << k.line;
    }
}

}  // namespace
