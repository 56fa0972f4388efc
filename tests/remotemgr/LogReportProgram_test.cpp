// The built service program in an installation tree of its own and a
// network namespace of its own: the support-archive tool of its command
// line against the running service, READ LOG and REPORT CREATE over the
// protocol, and report imports with the rights of the moment they are stored.

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>

#include "access/auth/InternalUserStore.h"
#include "support/CommandOutput.h"
#include "support/ServiceProgram.h"

namespace {

// Runs the built service and its command-line tools end to end and checks their answers, messages
// and the files they leave. ServiceInTree prepares an installation, starts the service in it and
// lets tools run in the service's network namespace, while the line helpers speak the protocol
// over a loopback socket. A test that uses it calls Start first, then skips if isolated is still
// false, because the port and tools are used only in a separate namespace. Protocol answers are
// collected in a vector inside the namespace and compared afterwards as one sequence, so a missing
// or extra reply shifts what follows.
std::string LogReportReadLine(int fd) {
    std::string line;
    char c;
    // Reading byte by byte leaves whatever follows the LF in the socket, so the next call starts
    // exactly at the next line. The loop also ends on a closed connection, an error or an expired
    // receive timeout.
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') return line;
        if (c != '\r') line += c;
    }
    // Text cut off before its LF is still returned. With nothing read the result is the marker
    // "<closed>", which differs from the empty string that a blank line gives.
    return line.empty() ? "<closed>" : line;
}

// Sends one request and returns just the first line of the answer; a caller expecting a block must
// read the rest itself. The text may hold CRLFs of its own, which is how an import sends several
// rows in one call; the last CRLF is added here.
std::string LogReportAsk(int fd, const std::string& line) {
    std::string data = line + "\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process.
    send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    return LogReportReadLine(fd);
}

// The lines of a dot block joined with LF.
std::string LogReportReadBlock(int fd) {
    std::string text;
    // A single dot ends the block, and "<closed>" ends it too, so that a lost connection does not
    // loop for good. A leading dot is stripped as transfer stuffing: "..x" on the wire becomes
    // ".x". The status line after the dot is left for the caller.
    for (std::string line = LogReportReadLine(fd); line != "." && line != "<closed>"; line = LogReportReadLine(fd))
        text += (line.rfind('.', 0) == 0 ? line.substr(1) : line) + "\n";
    return text;
}

// Replaces the first occurrence only, so the search text must be specific enough to hit the
// intended place. The ASSERT leaves just this function: when the text is not found the test is
// marked failed, but the caller goes on with the text unchanged.
void LogReportReplace(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// The installation with password values in its configuration and a user
// for the protocol, the service started in its own network namespace.
class ServiceInTree {
public:
    // Writes the configuration and root's password before the program starts. False means that the
    // password could not be saved or an awaited message did not appear. True does not yet mean
    // usable: the caller must also look at isolated.
    bool Start(bool reports = false) {
        std::string conf = tree.Read("conf/vigilox.conf");
        // The match takes in the comment line that follows, which ties the change to the report
        // store's switch and not to the first "enable no" in the file.
        if (reports) LogReportReplace(conf, "\tenable no\r\n\t# size limit of the report store", "\tenable yes\r\n\t# size limit of the report store");
        // Both planted values begin with "Zq9-", the text the support-archive test searches the
        // unpacked files for. Changing the prefix in one place only would make that search pass
        // without proving anything.
        LogReportReplace(conf, "\t\tAUTH_PASS\r\n", "\t\tAUTH_PASS Zq9-Upstream\r\n");
        LogReportReplace(conf, "authldapbindpassword\r\n", "authldapbindpassword Zq9-Ldap\r\n");
        InstallTree::WriteText(tree.dir.path / "conf" / "vigilox.conf", conf);
        InternalUserStore store;
        store.SetDirectory((tree.dir.path / "conf/").c_str());
        // The protocol tests log in with this same password, so the two must change together.
        if (!store.SetPassword("root", "Adm1n-pass")) return false;
        StartIsolated(&service, "/", false);
        if (!service.WaitFor("Startup ZORVEK Kestrane...")) return false;
        const std::string pid = std::to_string(service.pid);
        // Two processes are in the same network namespace exactly when these links read the same,
        // so a difference shows that the service got one of its own.
        isolated = fs::read_symlink("/proc/self/ns/net") != fs::read_symlink("/proc/" + pid + "/ns/net");
        // Without a namespace of its own the wait for the port is left out, and the caller skips
        // the test on seeing isolated false.
        if (!isolated) return true;
        // Waiting for the listening message lets a test connect right away without retries. The
        // report store's message is awaited only when reports were switched on.
        return service.WaitFor("Remote-Manager listening on 127.0.0.1:15639") &&
               (!reports || service.WaitFor("ReportStore initialized"));
    }
    ~ServiceInTree() {
        // The guard matters because kill with pid 0 would signal the test's own process group, and
        // with -1 nearly every process it may signal.
        if (service.pid > 0) {
            kill(service.pid, SIGTERM);
            // Waiting here means the service has ended before the members are destroyed, so it no
            // longer uses the installation when the tree goes away.
            service.WaitExit();
        }
    }
    // Runs the program with args in the service's namespace: (status,
    // output); as the user "nobody" (uid 65534) with asNobody.
    std::pair<int, std::string> Tool(const std::vector<std::string>& args, bool asNobody = false) {
        Child tool;
        std::vector<std::string> argv = {g_program};
        // The setpriv words go in front of the program's path, so setpriv drops the user, the
        // group and the supplementary groups and then runs the program. Keeping the groups could
        // still grant access that "nobody" lacks.
        if (asNobody) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        argv.insert(argv.end(), args.begin(), args.end());
        StartInNamespaceOf(&tool, service.pid, argv);
        const int status = tool.WaitExit();
        // A tool ended by a signal gives -1, which no exit status (0 to 255) can equal, so a crash
        // is not taken for an ordinary failure.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, tool.text};
    }

    // Declared before service and therefore destroyed after it: the installation outlasts the
    // object of the process that runs in it.
    InstallTree tree;
    Child service;
    bool isolated = false;
};

TEST(LogReportProgram, SupportZipToolFetchesTheArchiveWithoutPasswords) {
    ServiceInTree s;
    ASSERT_TRUE(s.Start()) << s.service.text;
    if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";

    const auto [status, output] = s.Tool({"-createsupportzip", "proxylog"});
    EXPECT_EQ(status, 0) << output;
    const std::string prefix = "Successfully created " + s.tree.dir.path.string() + "/Kestrane_support_";
    const size_t at = output.find(prefix);
    ASSERT_NE(at, std::string::npos) << output;
    const size_t end = output.find(".zip.", at);
    ASSERT_NE(end, std::string::npos) << output;
    // "Successfully created " has 21 characters, so the path starts at at + 21, and end + 4 takes
    // in ".zip" but not the full stop after it. With at = 0 and end = 60 this copies 43
    // characters, positions 21 to 63.
    const std::string zip = output.substr(at + 21, end + 4 - at - 21);

    std::string listing;
    ASSERT_EQ(RunCommandOutput("unzip -Z1 " + zip, &listing), 0) << listing;
    // The listing has one name per line, so the LF in each expected name pins its end. The
    // unwanted names below have no LF and so also match longer paths, such as anything under
    // conf/cert.
    for (const char* name : {"conf/vigilox.conf\n", "conf/local.conf\n", "log/vxlogfile.log\n", "report.txt\n"})
        EXPECT_NE(listing.find(name), std::string::npos) << name << " missing in\n" << listing;
    for (const char* name : {"vxpasswd", "vxstore.dat", "conf/cert"})
        EXPECT_EQ(listing.find(name), std::string::npos) << name << " present in\n" << listing;
    const std::string out = (s.tree.dir.path / "unzipped").string();
    std::string ignored;
    // Must be an ASSERT: if unpacking failed, the search below would find nothing and seem to
    // prove that no password is there.
    ASSERT_EQ(RunCommandOutput("unzip -q " + zip + " -d " + out, &ignored), 0);
    std::string found;
    // The exit status is not checked because grep returns 1 when nothing matches, which is the
    // wanted outcome here; the empty output is what counts.
    RunCommandOutput("grep -rl 'Zq9-' " + out, &found);
    EXPECT_EQ(found, "") << "password values in the archive";
    std::string redacted;
    // The escaped asterisks are matched literally, and -c counts matching lines. One match shows
    // that the line was kept with its value masked, not dropped from the file.
    RunCommandOutput("grep -c 'AUTH_PASS \\*\\*\\*\\*\\*\\*\\*\\*' " + out + "/conf/vigilox.conf", &redacted);
    EXPECT_EQ(redacted, "1\n");

    // A word the service does not know: the tool names the ones it takes.
    const auto [badStatus, badOutput] = s.Tool({"-createsupportzip", "mailogs"});
    EXPECT_EQ(badStatus, 1) << badOutput;
    EXPECT_NE(badOutput.find("Cause: the service answered 501 Syntax error in parameters or arguments\r\nThe "
                             "archive takes the words proxylog, maillog and updatelog (each adds that log), or none"),
              std::string::npos)
        << badOutput;
}

TEST(LogReportProgram, SupportZipToolWithoutServiceFailsAndLeavesNoFile) {
    InstallTree tree;
    // A fresh network namespace has no listener on the port, so a service that happens to run on
    // the machine cannot answer the tool.
    const auto [status, output] = RunProgram({"-createsupportzip"}, "/", IsolateNetwork);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("Error: Could not download Support ZIP!\nCause: the service did not answer on its "
                          "remote-manager port (is it running?)"),
              std::string::npos)
        << output;
    // rfind with position 0 looks only at the start of the name, so it gives 0 for a leftover
    // archive and npos for other files.
    for (const auto& entry : fs::directory_iterator(tree.dir.path))
        EXPECT_EQ(entry.path().filename().string().rfind("Kestrane_support_", 0), std::string::npos);
}

// Run by a user who may neither write the installation nor use the
// service: each tool says what failed and why.
TEST(LogReportProgram, ToolsOfAnotherUserSayWhyTheyFail) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tools as another user";
    ServiceInTree s;
    ASSERT_TRUE(s.Start()) << s.service.text;
    if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
    // The program may be run by others; its directory stays the service's.
    fs::permissions(s.tree.dir.path, fs::perms(0755));
    // A directory open to everyone, so that a failed export below comes from the service's refusal
    // and not from file permissions.
    const fs::path drop = s.tree.dir.path / "drop";
    fs::create_directories(drop);
    fs::permissions(drop, fs::perms::all);

    auto [zipStatus, zipOutput] = s.Tool({"-createsupportzip"}, true);
    EXPECT_EQ(zipStatus, 1) << zipOutput;
    EXPECT_NE(zipOutput.find("Error: Could not create " + s.tree.dir.path.string() + "/Kestrane_support_"),
              std::string::npos)
        << zipOutput;
    EXPECT_NE(zipOutput.find("Cause: Permission denied"), std::string::npos) << zipOutput;

    const std::string csv = (drop / "rows.csv").string();
    auto [exportStatus, exportOutput] = s.Tool({"-exportreportstore", csv, "http"}, true);
    EXPECT_EQ(exportStatus, 1) << exportOutput;
    // Ending at the "5" accepts any answer of the 5xx class, whatever its exact code and text.
    EXPECT_NE(exportOutput.find("Error: Could not export to CSV-file\nCause: the service answered 5"),
              std::string::npos)
        << exportOutput;
    EXPECT_FALSE(fs::exists(csv));

    // The service refuses every tool's request of another user: each tool
    // says so and what to do, and nothing happened.
    const fs::path rows = drop / "in.csv";
    InstallTree::WriteText(rows, "x\n");
    // Readable by others so that the import tool gets past opening its input and the refusal comes
    // from the service.
    fs::permissions(rows, fs::perms(0644));
    const std::string runAs = "it takes this request only from the user it runs as: run the tool as that user";
    const std::vector<std::vector<std::string>> refused = {{"-exportreportstore", csv, "http"},
                                                           {"-importreportstore", rows.string()},
                                                           {"-stop_soft"},
                                                           {"-passwd", "root", "N3w-pass9"}};
    for (const auto& args : refused) {
        auto [status, output] = s.Tool(args, true);
        EXPECT_EQ(status, 1) << args[0] << "\n" << output;
        EXPECT_NE(output.find("Cause: the service answered 501 "), std::string::npos) << args[0] << "\n" << output;
        EXPECT_NE(output.find(runAs), std::string::npos) << args[0] << "\n" << output;
    }
    EXPECT_EQ(kill(s.service.pid, 0), 0) << "the refused soft shutdown stopped the service";
}

TEST(LogReportProgram, ReadLogAndReportCreateOverTheProtocol) {
    ServiceInTree s;
    ASSERT_TRUE(s.Start()) << s.service.text;
    if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
    std::vector<std::string> answers;
    std::string logText;
    std::string page;
    InNamespaceOf(s.service.pid, [&] {
        int fd = ConnectLoopback(15639);
        ASSERT_GE(fd, 0);
        // With a limit of 60 seconds per receive, a service that does not answer shows up as
        // "<closed>" in the comparison instead of blocking the test run.
        timeval tv{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // Takes the greeting line off the socket. Left there, it would be read as the answer to
        // the first request and every later answer would be one place off.
        LogReportReadLine(fd);
        LogReportAsk(fd, "GUIVERSION 1.9.0");
        answers.push_back(LogReportAsk(fd, "LOGIN root Adm1n-pass"));
        answers.push_back(LogReportAsk(fd, "READ LOG GLOBAL"));
        // A successful READ LOG is read in three steps: the 331 line by LogReportAsk, the dot
        // block here, then the closing 230 line. A refused request has no block, so only one line
        // is read for it.
        logText = LogReportReadBlock(fd);
        answers.push_back(LogReportReadLine(fd));
        answers.push_back(LogReportAsk(fd, "READ LOG SYSTEM"));
        answers.push_back(LogReportAsk(fd, "REPORT CREATE HTTP_Overview"));
        page = LogReportReadBlock(fd);
        answers.push_back(LogReportReadLine(fd));
        answers.push_back(LogReportAsk(fd, "REPORT CREATE NoSuchReport"));
        answers.push_back(LogReportAsk(fd, "REPORT CREATE"));
        // Reports are off in this installation.
        answers.push_back(LogReportAsk(fd, "REPORT EXPORT"));
        // These malformed exports expect 501 even though reports are off, while the well-formed
        // smtp export after them expects 530: the syntax is judged before the missing database is.
        answers.push_back(LogReportAsk(fd, "REPORT EXPORT ftp start=2011-03-01"));
        answers.push_back(LogReportAsk(fd, "REPORT EXPORT smtp"));
        answers.push_back(LogReportAsk(fd, "REPORT IMPORT"));
        close(fd);
    });
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "230 write Logged in",
                           "331 Transmitting text",
                           "230 Transfer complete",
                           "501 Syntax error in parameters or arguments",
                           "331 Transmitting text",
                           "230 Transfer complete",
                           "530 Error creating report: Report not found",
                           "501 Syntax error in parameters or arguments",
                           "501 Syntax error in parameters or arguments",
                           "501 Syntax error in parameters or arguments",
                           "530 Error reading data (database not available)",
                           "530 Error importing data (database not available)",
                       }));
    // The log text is the end of the global log file, from a whole line.
    ASSERT_FALSE(logText.empty());
    // Searches the file instead of comparing its end, because the service may have logged more
    // since the text was sent.
    EXPECT_NE(s.tree.Read("log/global/vxlogfile.log").find(logText), std::string::npos) << logText;
    EXPECT_NE(page.find("<html"), std::string::npos) << page.substr(0, 400);
    // The request's underscore appears in the heading as a space, written as the character
    // reference &#32;. On failure the last 3000 characters are printed; the size test keeps a
    // shorter page from wrapping the unsigned subtraction to a huge offset.
    EXPECT_NE(page.find("<h2>HTTP&#32;Overview</h2>"), std::string::npos) << page.substr(page.size() > 3000 ? page.size() - 3000 : 0);
}

// Lets two exports be compared regardless of row order: totals for a quick check and the sorted
// rows for an exact one.
struct Sums {
    long long num = 0;
    long long size = 0;
    std::vector<std::string> rows;  // sorted, without the header
};

// The HTTP export's rows and the sums of its size and num columns.
Sums ReadHttpCsv(const std::string& text) {
    Sums sums;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    // getline removes the LF but not the CR, hence the "\r" at the end of the expected header. The
    // stored rows keep theirs as well.
    EXPECT_EQ(line, "timestamp;PermissionSet;SourceIP;DestinationDomain;DestinationIP;size;HTTPstate;num\r");
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream row(line);
        for (std::string field; std::getline(row, field, ';');) fields.push_back(field);
        EXPECT_EQ(fields.size(), 8u) << line;
        // A row with another number of columns has already been reported; skipping it keeps the
        // reads of fields 5 and 7 within bounds.
        if (fields.size() != 8) continue;
        sums.size += std::stoll(fields[5]);
        // The last field still carries the CR, as in "3\r"; stoll stops at the first character
        // that is not a digit and gives 3.
        sums.num += std::stoll(fields[7]);
        sums.rows.push_back(line);
    }
    std::sort(sums.rows.begin(), sums.rows.end());
    return sums;
}

TEST(LogReportProgram, ReportStoreToolsExportAndImportRoundTrip) {
    // The rows lie on both sides of each day boundary: 00:00:00 and 23:59:59 of 2011-03-01 belong
    // to the day, 23:00:00 of the day before and 00:00:00 of the day after do not.
    const std::string input =
        "timestamp;PermissionSet;SourceIP;DestinationDomain;DestinationIP;size;HTTPstate;num\r\n"
        "2011-02-28 23:00:00;Default;10.0.0.1;a.example.test;192.0.2.1;100;OK;1\r\n"
        "2011-03-01 00:00:00;Default;10.0.0.1;a.example.test;192.0.2.1;1000;OK;3\r\n"
        "2011-03-01 10:15:00;Default;10.0.0.2;b.example.test;192.0.2.2;2000;BLOCKED_URL;2\r\n"
        "2011-03-01 23:59:59;Default;10.0.0.3;c.example.test;192.0.2.3;500;OK;1\r\n"
        "2011-03-02 00:00:00;Default;10.0.0.1;a.example.test;192.0.2.1;700;OK;4\r\n";
    // Declared outside the block because the first installation ends with it; these two values are
    // what the second one is checked against.
    Sums day;
    std::string dayText;
    {
        ServiceInTree first;
        ASSERT_TRUE(first.Start(true)) << first.service.text;
        if (!first.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
        const std::string in = (first.tree.dir.path / "in.csv").string();
        InstallTree::WriteText(in, input);
        auto [status, output] = first.Tool({"-importreportstore", in});
        ASSERT_EQ(status, 0) << output << first.service.text;
        EXPECT_NE(output.find("Successfully imported CSV-file."), std::string::npos) << output;

        // The end date is included: the 24 hours of 2011-03-01.
        const std::string out = (first.tree.dir.path / "day.csv").string();
        std::tie(status, output) = first.Tool({"-exportreportstore", out, "HTTP", "start=2011-03-01", "end=2011-03-01"});
        ASSERT_EQ(status, 0) << output;
        // The tool says where it wrote.
        EXPECT_NE(output.find("Successfully exported to CSV-file " + out + "."), std::string::npos) << output;
        dayText = first.tree.Read("day.csv");
        day = ReadHttpCsv(dayText);

        // Over the protocol: a bad data line is reported after the transfer;
        // a header that names no format ends the session without an answer.
        std::vector<std::string> answers;
        InNamespaceOf(first.service.pid, [&] {
            int fd = ConnectLoopback(15639);
            ASSERT_GE(fd, 0);
            timeval tv{60, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            LogReportReadLine(fd);
            answers.push_back(LogReportAsk(fd, "REPORT IMPORT"));
            answers.push_back(LogReportAsk(fd, "timestamp;PermissionSet;SourceIP;DestinationDomain;DestinationIP;size;"
                                      "HTTPstate;num\r\n2011-03-05 10:00:00;Default;10.0.0.1;a.test;192.0.2.1;1;OK\r\n"
                                      "2011-03-05 11:00:00;Default;10.0.0.1;a.test;192.0.2.1;1;OK;1\r\n."));
            answers.push_back(LogReportAsk(fd, "REPORT IMPORT"));
            answers.push_back(LogReportAsk(fd, "no;known;columns"));
            close(fd);
        });
        EXPECT_EQ(answers, (std::vector<std::string>{
                               "331 Receiving text, end with <CR><LF>.<CR><LF>",
                               "530 Error importing data: line 2: Malformed CSV, number of columns is not "
                               "consistent; 1 line stored, 1 line rejected",
                               "331 Receiving text, end with <CR><LF>.<CR><LF>",
                               "<closed>",
                           }));
        // Three rows fall on 2011-03-01: num is 3 + 2 + 1 = 6 and size is 1000 + 2000 + 500 =
        // 3500. The rows imported over the protocol came after this export and do not count.
        EXPECT_EQ(day.num, 6);
        EXPECT_EQ(day.size, 3500);
        EXPECT_EQ(day.rows.size(), 3u);

        // Refusals of the tools and of the service.
        std::tie(status, output) = first.Tool({"-exportreportstore", out});
        EXPECT_EQ(status, 1);
        EXPECT_NE(output.find("Specify data-type and filename of CSV-file to export to"), std::string::npos) << output;
        std::tie(status, output) = first.Tool({"-exportreportstore", out + ".ftp", "ftp"});
        EXPECT_EQ(status, 1);
        EXPECT_NE(output.find("Error: Could not export to CSV-file"), std::string::npos) << output;
        std::tie(status, output) = first.Tool({"-importreportstore"});
        EXPECT_EQ(status, 1);
        EXPECT_NE(output.find("Specify filename of CSV-file to import"), std::string::npos) << output;
        // A relative name is looked up in the installation directory, as the full path in the
        // expected message shows. The imports below rely on the same rule.
        std::tie(status, output) = first.Tool({"-importreportstore", "missing.csv"});
        EXPECT_EQ(status, 1);
        EXPECT_NE(output.find("Error: Could not open CSV-file " + first.tree.dir.path.string() +
                              "/missing.csv\r\nCause: No such file or directory"),
                  std::string::npos)
            << output;
        // One bad line among good ones: the tool says which line failed and
        // how many were stored.
        InstallTree::WriteText(first.tree.dir.path / "one-bad.csv",
                               "timestamp;PermissionSet;SourceIP;DestinationDomain;DestinationIP;size;HTTPstate;num\r\n"
                               "2011-04-01 10:00:00;Default;10.0.0.1;a.test;192.0.2.1;1;OK;1\r\n"
                               "2011-04-01 11:00:00;Default;10.0.0.1;a.test;192.0.2.1;1;OK;1\r\n"
                               "2011-04-01 12:00:00;Default;10.0.0.1;a.test\r\n");
        std::tie(status, output) = first.Tool({"-importreportstore", "one-bad.csv"});
        EXPECT_EQ(status, 1);
        EXPECT_NE(output.find("Error: Could not import CSV-file\n"
                              "Error importing data: line 4: Malformed CSV, number of columns is not consistent; "
                              "2 lines stored, 1 line rejected"),
                  std::string::npos)
            << output;
        InstallTree::WriteText(first.tree.dir.path / "bad.csv", "no;known;columns\r\n1;2;3\r\n");
        std::tie(status, output) = first.Tool({"-importreportstore", "bad.csv"});
        EXPECT_EQ(status, 1);
        EXPECT_NE(output.find("Error: Could not import CSV-file"), std::string::npos) << output;
    }

    // The export imported into a second store exports the same rows.
    ServiceInTree second;
    ASSERT_TRUE(second.Start(true)) << second.service.text;
    const std::string in = (second.tree.dir.path / "day.csv").string();
    InstallTree::WriteText(in, dayText);
    auto [status, output] = second.Tool({"-importreportstore", in});
    ASSERT_EQ(status, 0) << output << second.service.text;
    const std::string out = (second.tree.dir.path / "all.csv").string();
    // No dates are given, so the whole store is exported; it holds just the rows of the imported
    // day, which makes the two results comparable.
    std::tie(status, output) = second.Tool({"-exportreportstore", out, "http"});
    ASSERT_EQ(status, 0) << output;
    const Sums all = ReadHttpCsv(second.tree.Read("all.csv"));
    EXPECT_EQ(all.num, day.num);
    EXPECT_EQ(all.size, day.size);
    EXPECT_EQ(all.rows, day.rows);
}

// The rights of the moment the rows are stored: a writer narrowed to
// reading while it sends an import has nothing of it stored, and is told
// why.
TEST(LogReportProgram, AnImportWhoseSenderLostTheWriteRightMeanwhileIsNotStored) {
    ServiceInTree s;
    ASSERT_TRUE(s.Start(true)) << s.service.text;
    if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
    std::vector<std::string> answers;
    InNamespaceOf(s.service.pid, [&] {
        int fd = ConnectLoopback(15639);
        ASSERT_GE(fd, 0);
        timeval tv{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        LogReportReadLine(fd);
        LogReportAsk(fd, "GUIVERSION 1.9.0");
        answers.push_back(LogReportAsk(fd, "LOGIN root Adm1n-pass"));
        answers.push_back(LogReportAsk(fd, "REPORT IMPORT"));
        const std::string rows = "timestamp;PermissionSet;SourceIP;DestinationDomain;DestinationIP;size;HTTPstate;num\r\n"
                                 "2011-03-07 10:00:00;Default;10.0.0.1;late.test;192.0.2.1;7;OK;1\r\n";
        // Plain send and not LogReportAsk: the service answers once the closing dot arrives, so
        // waiting for a line here would run into the receive timeout.
        send(fd, rows.data(), rows.size(), MSG_NOSIGNAL);
        // Meanwhile root is narrowed to reading by hand.
        std::string conf = s.tree.Read("conf/vigilox.conf");
        // Including the closing USER_ROOT tag ties the change to root's section; another section
        // may hold the same RIGHTS line.
        LogReportReplace(conf, "\t\tRIGHTS read,write\r\n\t</USER_ROOT>", "\t\tRIGHTS read\r\n\t</USER_ROOT>");
        InstallTree::WriteText(s.tree.dir.path / "conf" / "vigilox.conf", conf);
        // The reload has to finish before the dot is sent, because the dot is what makes the
        // service store the rows and look at the rights again.
        const auto [status, output] = s.Tool({"-reloadcfg"});
        EXPECT_EQ(status, 0) << output;
        answers.push_back(LogReportAsk(fd, "."));
        close(fd);
    });
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "230 write Logged in",
                           "331 Receiving text, end with <CR><LF>.<CR><LF>",
                           "530 Not logged in: the account lost the write right since the login, log in again",
                       }));
    const std::string out = (s.tree.dir.path / "all.csv").string();
    const auto [status, output] = s.Tool({"-exportreportstore", out, "http"});
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(s.tree.Read("all.csv").find("late.test"), std::string::npos) << "the refused rows were stored";
}

// The tools fetch into a file beside the name they were given: an export the
// service refuses keeps a file of that name as it was, and a tool killed
// while it receives leaves under the name nothing or the whole file; the
// next export to that name removes what the killed one left.
TEST(LogReportProgram, FetchedFilesAppearOnlyWhole) {
    ServiceInTree s;
    ASSERT_TRUE(s.Start(true)) << s.service.text;
    if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
    const fs::path root = s.tree.dir.path;
    // Enough rows that the export takes a while to arrive.
    std::string input = "timestamp;PermissionSet;SourceIP;DestinationDomain;DestinationIP;size;HTTPstate;num\r\n";
    for (int i = 0; i < 60000; i++)
        input += "2011-03-01 " + std::to_string(10 + i / 3600 % 10) + ":" + std::to_string(10 + i / 60 % 50) + ":" +
                 std::to_string(10 + i % 50) + ";Default;10.0." + std::to_string(i / 250 % 250) + "." +
                 std::to_string(i % 250) + ";host" + std::to_string(i) + ".example.test;192.0.2.1;" +
                 std::to_string(i) + ";OK;1\r\n";
    InstallTree::WriteText(root / "in.csv", input);
    auto [status, output] = s.Tool({"-importreportstore", "in.csv"});
    ASSERT_EQ(status, 0) << output;
    std::tie(status, output) = s.Tool({"-exportreportstore", "whole.csv", "http"});
    ASSERT_EQ(status, 0) << output;
    const std::string whole = s.tree.Read("whole.csv");
    // The kill at half the size below needs a file large enough that its transfer can be caught
    // under way.
    ASSERT_GT(whole.size(), 1000000u);

    // Lists names directly in the installation that start with prefix, leaving out except. Passing
    // the target's own name finds just what lies beside it; passing an empty string includes the
    // target too.
    auto others = [&](const std::string& prefix, const std::string& except) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && name != except) names.push_back(name);
        }
        return names;
    };
    // Refused by the service: the file of that name is kept as it was.
    InstallTree::WriteText(root / "kept.csv", "old rows\n");
    std::tie(status, output) = s.Tool({"-exportreportstore", "kept.csv", "ftp"});
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("Error: Could not export to CSV-file"), std::string::npos) << output;
    EXPECT_EQ(s.tree.Read("kept.csv"), "old rows\n");
    EXPECT_EQ(others("kept.csv", "kept.csv"), std::vector<std::string>{});

    // Killed as soon as anything of the file is there, and when half of it is.
    for (size_t point : {size_t{1}, whole.size() / 2}) {
        SCOPED_TRACE(point);
        Child tool;
        StartInNamespaceOf(&tool, s.service.pid, {g_program, "-exportreportstore", "kept.csv", "http"});
        // Bounds the wait if the watched size is not reached; the tool is then killed all the same
        // and the checks below still apply.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        auto reached = [&] {
            for (const std::string& name : others("kept.csv", "")) {
                // A file may be renamed or removed between the listing and this call. The error
                // code makes that a miss for this round instead of an exception.
                std::error_code ec;
                const auto size = fs::file_size(root / name, ec);
                if (!ec && (size >= point || (name == "kept.csv" && s.tree.Read(name.c_str()) != "old rows\n"))) return true;
            }
            return false;
        };
        while (!reached() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        // SIGKILL cannot be caught, so the tool gets no chance to tidy up. Waiting for its exit
        // afterwards makes sure that nothing is still being written when the file is read.
        kill(tool.pid, SIGKILL);
        tool.WaitExit();
        const std::string now = s.tree.Read("kept.csv");
        EXPECT_TRUE(now == "old rows\n" || now == whole) << now.size() << " bytes under the name";
    }
    std::tie(status, output) = s.Tool({"-exportreportstore", "kept.csv", "http"});
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(s.tree.Read("kept.csv"), whole);
    // An empty list after this complete export shows that whatever the killed runs left beside the
    // name is gone, along with the export's own working file.
    EXPECT_EQ(others("kept.csv", "kept.csv"), std::vector<std::string>{});
}

}  // namespace
