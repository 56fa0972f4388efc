// A quarantine copy survives SIGKILL of the service whole or not at all: a
// mail with a large attachment that ends in EICAR is relayed with the
// virus filter's "savetoquarantine" on, and the service is killed while it
// writes the copy (as soon as the copy's temporary file appears, when it is
// half written, and as soon as the numbered copy appears). After every
// restart the mail is scanned again; once it has left the scan queue every
// numbered copy in quarantine/ is the whole attachment, every copy named in
// quarantine.log exists, and no temporary file is left.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/text/Base64.h"
#include "support/CommandOutput.h"
#include "support/ServiceProgram.h"

namespace {

// The network namespace of the first run, which the restarted services and
// the client share.
int g_quarantineNamespace = -1;

void JoinQuarantineNamespace() {
    if (setns(g_quarantineNamespace, CLONE_NEWNET) != 0) _exit(125);
}

// The EICAR test file (reversed, so that no scanner takes this source for
// a virus).
std::string QuarantineEicar() {
    const std::string reversed = "*H+H$!ELIF-TSET-SURIVITNA-DRADNATS-RACIE$}7)CC7)^P(45XZP\\4[PA@%P!O5X";
    return std::string(reversed.rbegin(), reversed.rend());
}

std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string QuarantineRelayConfig() {
    std::string text(g_defaultConfigText, g_defaultConfigLength);
    text = ReplaceFirst(text, "\tsmtp no\r\n", "\tsmtp yes\r\n");
    text = ReplaceFirst(text, "\t\tip 0.0.0.0\r\n\t\tport 25\r\n", "\t\tip 127.0.0.1\r\n\t\tport 2525\r\n");
    // Nothing listens on the next hop: scanned mails wait in the send queue.
    text = ReplaceFirst(text, "\t<ROUTES>\r\n", "\t<ROUTES>\r\n\t\t001 @plain.test simplescan static 127.0.0.1:2526\r\n");
    // The first virus filter is the one of "simplescan".
    return ReplaceFirst(text, "\t\t\t\tsavetoquarantine no\r\n", "\t\t\t\tsavetoquarantine yes\r\n");
}

std::string FileText(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

struct QuarantineState {
    std::vector<fs::path> copies;     // "<8 hex>.qu"
    std::vector<fs::path> temporary;  // anything else but the log
};

QuarantineState Look(const fs::path& dir) {
    static const std::regex copy("[0-9A-F]{8}\\.qu");
    QuarantineState state;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (std::regex_match(name, copy)) {
            state.copies.push_back(it->path());
        } else if (name != "quarantine.log") {
            state.temporary.push_back(it->path());
        }
    }
    return state;
}

size_t FilesIn(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// Waits (polling the file system every millisecond, up to two minutes) for
// ready(); false on the deadline.
bool WaitUntil(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(QuarantineKill, AKilledCopyNeverLeavesPartOfItInQuarantine) {
    InstallTree tree;
    tree.WriteText(tree.dir.path / "conf" / "vigilox.conf", QuarantineRelayConfig());
    const fs::path quarantine = tree.dir.path / "quarantine";
    const fs::path scanQueue = tree.dir.path / "mail" / "scan";

    // 8 MB of text with EICAR at its end: the copy takes a while to write.
    std::string attachment;
    {
        std::mt19937 random(7);
        attachment.reserve(8 << 20);
        while (attachment.size() < (8u << 20)) attachment += std::to_string(random()) + (random() % 9 == 0 ? "\n" : " ");
        attachment += "\n" + QuarantineEicar() + "\n";
    }
    std::vector<char> encoded((attachment.size() + 2) / 3 * 4 + 1);
    EncodeBase64(attachment.data(), static_cast<u32>(attachment.size()), encoded.data());
    std::string mail =
        "From: a@origin.example\r\nTo: u@plain.test\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
        "--b1\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"big.bin\"\r\n\r\n";
    const std::string body(encoded.data());
    for (size_t at = 0; at < body.size(); at += 76) mail += body.substr(at, 76) + "\r\n";
    mail += "--b1--\r\n";
    const fs::path mailFile = tree.dir.path / "big.eml";
    tree.WriteText(mailFile, mail);

    auto send = [&] {
        std::string out;
        std::thread client([&] {
            if (setns(g_quarantineNamespace, CLONE_NEWNET) != 0) return;
            RunCommandOutput("python3 -c \"import smtplib,sys; s=smtplib.SMTP('127.0.0.1',2525,timeout=300); "
                             "s.sendmail('a@origin.example',['u@plain.test'],open(sys.argv[1],'rb').read()); "
                             "s.quit(); print('sent')\" " + mailFile.string() + " 2>&1",
                             &out);
        });
        client.join();
        return out;
    };
    // Every copy is the whole attachment, every logged copy exists and no
    // temporary file is there.
    auto check = [&](const std::string& when) {
        const QuarantineState state = Look(quarantine);
        EXPECT_TRUE(state.temporary.empty()) << when << ": " << state.temporary[0];
        for (const fs::path& copy : state.copies)
            EXPECT_TRUE(fs::file_size(copy) == attachment.size() && FileText(copy) == attachment)
                << when << ": " << copy << " holds " << fs::file_size(copy) << " bytes";
        const std::string log = FileText(quarantine / "quarantine.log");
        static const std::regex fileLine("(^|\n)file: ([^\n]*)\n");
        size_t logged = 0;
        for (std::sregex_iterator it(log.begin(), log.end(), fileLine), end; it != end; ++it, ++logged)
            EXPECT_TRUE(fs::exists(tree.dir.path / (*it)[2].str())) << when << ": " << (*it)[2];
        EXPECT_GE(logged, 1u) << log;
        return state.copies.size();
    };

    Child c;
    StartIsolated(&c, "/", false);
    ASSERT_TRUE(c.WaitFor("SMTP-Forwarder listening on 127.0.0.1:2525")) << c.text;
    if (fs::read_symlink("/proc/self/ns/net") == fs::read_symlink("/proc/" + std::to_string(c.pid) + "/ns/net")) {
        kill(c.pid, SIGKILL);
        c.WaitExit();
        GTEST_SKIP() << "no network namespace of its own for the program";
    }
    g_quarantineNamespace = open(("/proc/" + std::to_string(c.pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(g_quarantineNamespace, 0);

    // Without a kill: one whole copy.
    ASSERT_NE(send().find("sent"), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return !Look(quarantine).copies.empty() && FilesIn(scanQueue) == 0; }));
    ASSERT_EQ(check("first copy"), 1u);

    struct KillPoint {
        const char* what;
        std::function<bool(const QuarantineState&, size_t)> reached;
    };
    const KillPoint points[] = {
        {"temporary file appears", [](const QuarantineState& s, size_t) { return !s.temporary.empty(); }},
        {"half written",
         [&](const QuarantineState& s, size_t) {
             for (const fs::path& p : s.temporary) {
                 std::error_code ec;
                 if (fs::file_size(p, ec) >= attachment.size() / 2 && !ec) return true;
             }
             return false;
         }},
        {"numbered copy appears", [](const QuarantineState& s, size_t before) { return s.copies.size() > before; }},
    };
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.what);
        const size_t before = Look(quarantine).copies.size();
        ASSERT_NE(send().find("sent"), std::string::npos);
        // Should the copy run past the point between two looks, the kill
        // comes once it is numbered: the checks hold for every moment.
        ASSERT_TRUE(WaitUntil([&] {
            const QuarantineState s = Look(quarantine);
            return point.reached(s, before) || s.copies.size() > before;
        }));
        kill(c.pid, SIGKILL);
        c.WaitExit();
        close(c.out);
        c = Child{};
        for (const fs::path& copy : Look(quarantine).copies)
            EXPECT_EQ(fs::file_size(copy), attachment.size()) << "right after the kill: " << copy;

        Start(&c, {"-run"}, "/", false, JoinQuarantineNamespace);
        ASSERT_TRUE(c.WaitFor("SMTP-Forwarder listening on 127.0.0.1:2525")) << c.text;
        // The mail killed in its scan is scanned again and copied again.
        ASSERT_TRUE(WaitUntil([&] {
            const QuarantineState s = Look(quarantine);
            return FilesIn(scanQueue) == 0 && s.temporary.empty() && s.copies.size() > before;
        })) << "left: " << Look(quarantine).temporary.size() << " temporary files";
        check(point.what);
    }
    kill(c.pid, SIGTERM);
    const int status = c.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.text;
    close(g_quarantineNamespace);
}

}  // namespace
