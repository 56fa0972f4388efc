// Creating and moving spool files, and the start-up recovery of the spool.

#include <sys/stat.h>

#include "SmtpTestSupport.h"
#include "smtp/spool/RecoverSpool.h"
#include "smtp/spool/SmtpQueueServers.h"
#include "smtp/spool/SpoolFiles.h"
#include "streams/ffile/FFile.h"

namespace {

using smtptest::ListFiles;
using smtptest::ReadFile;
using smtptest::WriteFile;

// Adds nothing of its own. The paths from In(), Scan() and Out() and the log text from MailLog()
// come from the base fixture. The paths end in a slash, because the tests append bare file names
// to them.
class SpoolFilesTest : public smtptest::SpoolDirTest {};

// A second create with an unchanged SpoolFileName must fail, because Format gives the same file
// name again. The return value is 1 for a created file and 0 for a refused one.
TEST_F(SpoolFilesTest, CreateNeverOverwritesAndLogsFailure) {
    SpoolFileName name;
    name.SetNow("msg");
    FFile file;
    ASSERT_EQ(CreateSpoolFile(name, &file), 1);
    ASSERT_TRUE(file.Write("first", 5));
    file.Close();
    FString_G text;
    name.Format(text);
    const std::string path = In() + text.CStr();
    FString_G kept;
    kept.AssignFString(file.GetName());
    EXPECT_STREQ(kept.CStr(), path.c_str());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask 0777 drops the file type bits from st_mode. What remains must be 0600, so only the
    // owner can read or write the mail.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A separate FFile is used so that the failed create works on an object that has never been
    // opened. Afterwards the five bytes of the first file must still be there, which rules out
    // truncation as well as replacement.
    FFile again;
    EXPECT_EQ(CreateSpoolFile(name, &again), 0);
    EXPECT_EQ(ReadFile(path), "first");
    EXPECT_NE(MailLog().find("CREATE " + path + " FAILED"), std::string::npos) << MailLog();
}

// Follows one file from scan/ to out/ and back. The name consists of date, time, a hexadecimal
// counter, a retry count and a state, and only the state is changed here.
TEST_F(SpoolFilesTest, MoveToQueuesAndInPlace) {
    const std::string original = "EMail_20140512_093015_0000002A_0000.wait";
    WriteFile(Scan() + original, "mail");
    SpoolFileName name;
    ASSERT_TRUE(name.Parse(original.c_str()));
    // Changes only the name in memory. The file on disk keeps its old name until MoveSpoolFile
    // renames it to what the name now formats to.
    name.SetState("scan");
    // Target 0 renames within the directory of the path.
    ASSERT_EQ(MoveSpoolFile((Scan() + original).c_str(), kSpoolToSameDirectory, &name), 1);
    EXPECT_EQ(ListFiles(Scan()), std::vector<std::string>{"EMail_20140512_093015_0000002A_0000.scan"});
    name.SetState("wait");
    ASSERT_EQ(MoveSpoolFile((Scan() + "EMail_20140512_093015_0000002A_0000.scan").c_str(), kSpoolToOut, &name), 1);
    EXPECT_TRUE(ListFiles(Scan()).empty());
    EXPECT_EQ(ListFiles(Out()), std::vector<std::string>{original});
    EXPECT_EQ(ReadFile(Out() + original), "mail");
    // Back to scan/ with target 2; a rename onto itself is a success.
    ASSERT_EQ(MoveSpoolFile((Out() + original).c_str(), kSpoolToScan, &name), 1);
    // The name still has the state "wait", so source and target are the same path. The check for
    // an occupied target must not mistake the file itself for another one, or this move would end
    // under a new counter.
    ASSERT_EQ(MoveSpoolFile((Scan() + original).c_str(), kSpoolToSameDirectory, &name), 1);
    EXPECT_EQ(ListFiles(Scan()), std::vector<std::string>{original});
}

// The target name is already taken in out/. The move must still succeed, by choosing a free name
// instead of overwriting the queued mail.
TEST_F(SpoolFilesTest, MoveNeverReplacesAnExistingFile) {
    const std::string a = "EMail_20140512_093015_0000002A_0000.scan";
    const std::string taken = "EMail_20140512_093015_0000002A_0000.wait";
    WriteFile(Scan() + a, "new mail");
    WriteFile(Out() + taken, "queued mail");
    SpoolFileName name;
    ASSERT_TRUE(name.Parse(a.c_str()));
    name.SetState("wait");
    ASSERT_EQ(MoveSpoolFile((Scan() + a).c_str(), kSpoolToOut, &name), 1);
    // The move replaced the counter 0x2A and stored the new one in the caller's name. That is why
    // Format below gives the path really used; code that kept the old name would open the other
    // mail.
    EXPECT_NE(name.counter, 0x2Au);
    FString_G moved;
    name.Format(moved);
    EXPECT_EQ(ReadFile(Out() + taken), "queued mail");
    EXPECT_EQ(ReadFile(Out() + moved.CStr()), "new mail");
    EXPECT_EQ(ListFiles(Out()).size(), 2u);
}

// A claim stays in the directory of the path and changes the state from "wait" to "send". With the
// .send name taken, it has to pick another counter, just as a move does.
TEST_F(SpoolFilesTest, ClaimRenamesInPlaceAndNeverReplaces) {
    const std::string queued = "EMail_20140512_093015_0000002A_0000.wait";
    const std::string taken = "EMail_20140512_093015_0000002A_0000.send";
    WriteFile(Out() + queued, "queued mail");
    WriteFile(Out() + taken, "mail being sent");
    SpoolFileName name;
    ASSERT_TRUE(name.Parse(queued.c_str()));
    name.SetState("send");
    ASSERT_EQ(ClaimSpoolFile((Out() + queued).c_str(), &name), 1);
    EXPECT_NE(name.counter, 0x2Au);
    FString_G claimed;
    name.Format(claimed);
    EXPECT_EQ(ReadFile(Out() + claimed.CStr()), "queued mail");
    EXPECT_EQ(ReadFile(Out() + taken), "mail being sent");
    EXPECT_EQ(ListFiles(Out()).size(), 2u);
    // A file that is gone: nothing claimed, the failure logged.
    EXPECT_EQ(ClaimSpoolFile((Out() + queued).c_str(), &name), 0);
    // The first claim renamed the queued file, so the same path no longer exists. The search text
    // stops at the arrow because the name now carries a counter chosen at run time.
    EXPECT_NE(MailLog().find("MOVE " + Out() + queued + " => "), std::string::npos) << MailLog();
}

// The source file is never written, so there is nothing to rename. The log line must hold both
// full paths, and its target still has the counter 2A: a missing source does not lead to a new
// counter.
TEST_F(SpoolFilesTest, FailedMoveKeepsTheFileAndLogs) {
    SpoolFileName name;
    ASSERT_TRUE(name.Parse("EMail_20140512_093015_0000002A_0000.wait"));
    const std::string missing = Scan() + "EMail_20140512_093015_0000002A_0000.scan";
    EXPECT_EQ(MoveSpoolFile(missing.c_str(), kSpoolToOut, &name), 0);
    EXPECT_NE(MailLog().find("MOVE " + missing + " => " + Out() + "EMail_20140512_093015_0000002A_0000.wait FAILED"),
              std::string::npos)
        << MailLog();
}

// Plants one file for each rule of the recovery, each with its own counter so that its fate can be
// read from the lists below.
TEST_F(SpoolFilesTest, RecoveryRepairsEveryQueue) {
    // A directory whose name parses like a spool file. Recovery must leave it alone, although a
    // file of this name would be renamed.
    std::filesystem::create_directories(Scan() + "EMail_20140512_093015_00000009_0000.scan");
    // A message left in in/ is incomplete and gets deleted, while readme.txt is no spool name and
    // stays.
    WriteFile(In() + "EMail_20140512_093015_00000001_0000.msg", "half");
    WriteFile(In() + "readme.txt", "keep");
    WriteFile(Scan() + "EMail_20140512_093015_00000002_0000.wait", "w");
    WriteFile(Scan() + "EMail_20140512_093015_00000003_0002.SCAN-RETRY", "r");
    // An interrupted scan costs one retry: count 4 becomes 5 with the state "scan-retry". The next
    // file already has count 5, so it goes to out/ as .wait with the count back at 0.
    WriteFile(Scan() + "EMail_20140512_093015_00000004_0004.scan", "s4");
    WriteFile(Scan() + "EMail_20140512_093015_00000005_0005.scan", "s5");
    // Begins like a spool name but has no date, time or counter, so it must stay untouched.
    WriteFile(Scan() + "EMail_x.wait", "x");
    // An interrupted delivery goes back to .wait and keeps its retry count 3. The .bad file also
    // returns to .wait, while .ORIG stays as it is.
    WriteFile(Out() + "EMail_20140512_093015_00000006_0003.send", "o1");
    WriteFile(Out() + "EMail_20140512_093015_00000007_0000.bad", "o2");
    WriteFile(Out() + "EMail_20140512_093015_00000008_0001.ORIG", "o3");
    // Holds the largest counter of all planted files, which the check of NextCounter below relies
    // on.
    WriteFile(Out() + "EMail_20140512_093015_0000F00D_0001.wait", "o4");

    RecoverSpool();

    EXPECT_EQ(ListFiles(In()), std::vector<std::string>{"readme.txt"});
    EXPECT_EQ(ListFiles(Scan()), (std::vector<std::string>{
                                     "EMail_20140512_093015_00000002_0000.wait",
                                     "EMail_20140512_093015_00000003_0002.SCAN-RETRY",
                                     "EMail_20140512_093015_00000004_0005.scan-retry",
                                     "EMail_x.wait",
                                 }));
    EXPECT_TRUE(std::filesystem::is_directory(Scan() + "EMail_20140512_093015_00000009_0000.scan"));
    EXPECT_EQ(ListFiles(Out()), (std::vector<std::string>{
                                    "EMail_20140512_093015_00000005_0000.wait",
                                    "EMail_20140512_093015_00000006_0003.wait",
                                    "EMail_20140512_093015_00000007_0000.wait",
                                    "EMail_20140512_093015_00000008_0001.ORIG",
                                    "EMail_20140512_093015_0000F00D_0001.wait",
                                }));
    EXPECT_EQ(ReadFile(Out() + "EMail_20140512_093015_00000005_0000.wait"), "s5");
    // New names start above the largest counter found.
    EXPECT_GT(SmtpQueueServers::Instance().NextCounter(), 0xF00Du);

    // A file interrupted again after its fifth retry goes to delivery.
    std::filesystem::rename(Scan() + "EMail_20140512_093015_00000004_0005.scan-retry",
                            Scan() + "EMail_20140512_093015_00000004_0005.scan");
    // The count is 5 again with the state "scan", so this run takes the path that file 5 took in
    // the first one.
    RecoverSpool();
    EXPECT_TRUE(std::filesystem::exists(Out() + "EMail_20140512_093015_00000004_0000.wait"));
}

// Without a current ConfigSnapshot, create and move return 0 and the source file stays where it
// is.
TEST_F(SpoolFilesTest, NothingWithoutASnapshot) {
    ConfigSnapshot::SetCurrent(nullptr);
    SpoolFileName name;
    name.SetNow("msg");
    FFile file;
    EXPECT_EQ(CreateSpoolFile(name, &file), 0);
    WriteFile("x.wait", "x");
    EXPECT_EQ(MoveSpoolFile("x.wait", kSpoolToOut, &name), 0);
    EXPECT_TRUE(std::filesystem::exists("x.wait"));
    // There is no result to check; the call only has to return.
    RecoverSpool();
}

}  // namespace
