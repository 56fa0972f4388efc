// A child writes spool files the way the receiver does (create in in/,
// write, move to scan/ as "wait") and is killed with SIGKILL at random
// points: every file that reached its final name must be whole, and the
// recovery must clear what the child left half-written.

#include <signal.h>
#include <sys/wait.h>

#include <random>
#include <set>

#include "SmtpTestSupport.h"
#include "smtp/spool/MailHeaderBlock.h"
#include "smtp/spool/RecoverSpool.h"
#include "smtp/spool/SpoolFiles.h"
#include "streams/ffile/FFile.h"

namespace {

using smtptest::ListFiles;
using smtptest::ReadFile;

// The content of the spool file with this counter: a header block and a
// message big enough to take several writes.
std::string MailFor(u32 counter) {
    MailHeaderBlock block;
    block.Add(kHeaderFromHostName, "client.example.test");
    block.Add(kHeaderFromHostIp, "127.0.0.9");
    block.Add(kHeaderMailFrom, "sender@example.test");
    block.Add(kHeaderRcptTo, "rcpt@example.test");
    block.Add(kHeaderMessageId, "0000abcd");
    block.End();
    std::string mail(reinterpret_cast<const char*>(block.Text().Data()), block.Text().Length());
    mail += "Subject: mail " + std::to_string(counter) + "\r\n\r\n";
    for (int i = 0; i < 60; ++i) mail += "line " + std::to_string(i) + " of mail " + std::to_string(counter) + "\r\n";
    return mail + "END OF MAIL " + std::to_string(counter) + "\r\n";
}

// The child: writes count mails, announcing each finished one with a byte.
// Like the service, it recovers the spool first, which also moves its name
// counter above the files of the runs before.
[[noreturn]] void WriteMails(int count, int announce) {
    RecoverSpool();
    for (int i = 0; i < count; ++i) {
        SpoolFileName name;
        name.SetNow("msg");
        FFile file;
        if (CreateSpoolFile(name, &file) != 1) _exit(2);
        const std::string mail = MailFor(name.counter);
        // Several writes, so that a kill can fall between them.
        for (size_t at = 0; at < mail.size(); at += 512) {
            const size_t n = std::min<size_t>(512, mail.size() - at);
            if (!file.Write(mail.data() + at, static_cast<u32>(n))) _exit(3);
        }
        FString_G path;
        path.AssignFString(file.GetName());
        file.Close();
        name.SetState("wait");
        if (MoveSpoolFile(path.CStr(), kSpoolToScan, &name) != 1) _exit(4);
        const char byte = 'x';
        if (write(announce, &byte, 1) != 1) _exit(5);
    }
    _exit(0);
}

class SpoolCrashTest : public smtptest::SpoolDirTest {
protected:
    SpoolCrashTest() : SpoolDirTest(true) {}
};

TEST_F(SpoolCrashTest, KilledWriterLeavesOnlyWholeFilesUnderFinalNames) {
    std::mt19937 rng(4711);
    int finished = 0;
    int rounds = 0;
    std::set<std::string> checked;
    while (finished < 1000) {
        ++rounds;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            WriteMails(1000 - finished, fds[1]);
        }
        close(fds[1]);
        // Kill after a random number of finished mails (or let the last
        // round run to its end).
        const int killAfter = rounds < 8 ? static_cast<int>(rng() % 150) : -1;
        int seen = 0;
        char byte;
        while ((killAfter < 0 || seen < killAfter) && read(fds[0], &byte, 1) == 1) ++seen;
        if (killAfter >= 0) {
            // Somewhere inside the next mail: a random short spin first.
            volatile u32 sink = 0;
            for (u32 spin = rng() % 200000; spin > 0; --spin) sink = sink + 1;
            kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        while (read(fds[0], &byte, 1) == 1) ++seen;
        close(fds[0]);
        if (killAfter < 0) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        // A kill between the move and its announcement leaves one more file
        // than announced: the queue itself is the count.
        const int queued = static_cast<int>(ListFiles(Scan()).size());
        EXPECT_GE(queued, finished + seen);
        EXPECT_LE(queued, finished + seen + 1);
        finished = queued;
        // Every file under a final name is complete.
        for (const std::string& file : ListFiles(Scan())) {
            if (!checked.insert(file).second) continue;
            SpoolFileName name;
            ASSERT_TRUE(name.Parse(file.c_str())) << file;
            EXPECT_STREQ(name.state, "wait") << file;
            EXPECT_EQ(ReadFile(Scan() + file), MailFor(name.counter)) << file;
        }
    }
    EXPECT_GE(rounds, 2);
    EXPECT_EQ(ListFiles(Scan()).size(), static_cast<size_t>(finished));
    RecoverSpool();
    EXPECT_TRUE(ListFiles(In()).empty());
    EXPECT_EQ(ListFiles(Scan()).size(), static_cast<size_t>(finished));
}

}  // namespace
