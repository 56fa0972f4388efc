// Greylisting: the first attempt of a client, sender and recipients is
// refused, a retry after the minimum wait passes; the table lives in
// smtp.sqlite3 of the store directory. Rows are aged by rewriting their
// timestamps with SQLite, as the minimum wait is counted by SQL time.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <string>
#include <vector>

#include "ReceiverTestSupport.h"
#include "smtp/greylist/Greylisting.h"
#include "support/CommandOutput.h"

namespace {

using smtptest::ListFiles;
using smtptest::ReceiverConfig;
using smtptest::ReceiverTest;
using smtptest::Session;

// Filled in step with g_scheduledJobs, so one index names a job and its delay in milliseconds.
// Both are globals because the scheduler is a plain function pointer with no room for a fixture
// pointer.
std::vector<u32> g_scheduledDelays;
std::vector<void (*)(void*)> g_scheduledJobs;

// Stands in for the real scheduler: it stores the job and returns without running it, so no purge
// happens until a test calls the stored function. The job's argument is dropped, which is why
// tests pass &grey themselves.
void RecordJob(void (*fn)(void*), void*, u32 delayMs) {
    g_scheduledJobs.push_back(fn);
    g_scheduledDelays.push_back(delayMs);
}

class GreylistingTest : public ReceiverTest {
protected:
    void SetUp() override {
        ReceiverTest::SetUp();
        // The recorders outlive a test, so leftovers from the previous one would shift the indexes
        // and counts checked below.
        g_scheduledJobs.clear();
        g_scheduledDelays.clear();
        grey.SetScheduler(&RecordJob);
        g_activeGreylisting = &grey;
    }
    void TearDown() override {
        // The global must be cleared here, since grey is a member and is destroyed after TearDown
        // with the fixture.
        g_activeGreylisting = nullptr;
        ReceiverTest::TearDown();
    }
    // The closing tag is appended directly, so the greylist text has to end with a newline.
    // Installing the config does not reopen anything by itself; MarkReload makes the next Check
    // pick it up.
    void Configure(const std::string& greylist) {
        InstallConfig(ReceiverConfig("<greylist>\n" + greylist + "</greylist>\n", "greylist"));
        grey.MarkReload();
    }
    std::string Db() const { return dir + "/smtp.sqlite3"; }
    // Runs sql on the database; the first column of the first row, "" when
    // there is none.
    std::string Sql(const std::string& sql) {
        sqlite3* db = nullptr;
        std::string value;
        if (sqlite3_open(Db().c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            // An UPDATE also runs here: sqlite3_step executes it and returns SQLITE_DONE, so the
            // result is "". A failed open or prepare and a NULL column give "" as well, so callers
            // cannot tell these apart. The text is copied before sqlite3_finalize frees it.
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
                sqlite3_column_text(st, 0) != nullptr)
                value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            sqlite3_finalize(st);
        }
        // A handle needs closing even after a failed open, so this stands outside the if.
        sqlite3_close(db);
        return value;
    }
    // Shifts every row of the table relative to its present timestamp, so calls add up: 10 and
    // then 15 leave a row 25 seconds old.
    void Age(const char* table, int seconds) {
        Sql(std::string("UPDATE ") + table + " SET timestamp = datetime(timestamp, '-" + std::to_string(seconds) +
            " seconds')");
    }
    // Needs a row in the table: with none, Sql returns "" and std::stoi throws.
    int AgeOfOnlyRow() {
        return std::stoi(Sql("SELECT strftime('%s','now') - strftime('%s', timestamp) FROM greylist"));
    }

    Greylisting grey;
};

TEST_F(GreylistingTest, ARetryPassesOnlyBetweenTheMinimumWaitAndTheTimeout) {
    Configure("minlastseen 20\n");
    const u32 client = 0x0A000001;
    const u64 key = Greylisting::Key(client, "s@origin.example", "r1@example.test,r2@example.test");
    struct Step {
        const char* name;
        // Added to the aging of earlier steps, not counted from the first attempt.
        int ageBy;       // seconds the rows are aged before the check
        // 0 means refuse for now, 1 means let the client through.
        int result;      // of Check
        int rowsAfter;   // greylist rows after the check
        bool freshRow;   // the row is younger than the 10 s of the aging steps
    };
    // With a minimum of 20, the row is refused at 10 seconds and keeps its timestamp. The next 15
    // make it 25, which passes and deletes the row; had the refusal renewed the timestamp, it
    // would be only 15 and fail. No whitelist lifetime is set, so the pass is not remembered and
    // the fourth step is refused again. Seven hours exceed the timeout, so the last step counts as
    // a first attempt with a new timestamp.
    const Step steps[] = {
        {"first attempt", 0, 0, 1, true},
        {"retry after 10 s keeps the first time", 10, 0, 1, false},
        {"retry after 25 s passes and forgets", 15, 1, 0, false},
        {"next attempt starts anew", 0, 0, 1, true},
        {"retry after 7 hours starts anew", 7 * 3600, 0, 1, true},
    };
    for (const Step& step : steps) {
        // Skipping zero keeps Sql away from the database before the first Check, as sqlite3_open
        // would create a missing file.
        if (step.ageBy != 0) Age("greylist", step.ageBy);
        EXPECT_EQ(grey.Check(client, key), step.result) << step.name;
        EXPECT_EQ(Sql("SELECT count(*) FROM greylist"), std::to_string(step.rowsAfter)) << step.name;
        if (step.rowsAfter == 1) {
            // Aged rows are at least 10 seconds old and new ones near 0, so the limit of 9 leaves
            // room for a slow run.
            EXPECT_EQ(AgeOfOnlyRow() < 9, step.freshRow) << step.name;
        }
    }
    EXPECT_EQ(Sql("SELECT ipaddress FROM greylist"), "167772161");
    // SQLite integers are signed 64-bit, so a key with its top bit set reads back negative; the
    // cast gives the expected text the same sign.
    EXPECT_EQ(Sql("SELECT crc FROM greylist"), std::to_string(static_cast<long long>(key)));
    EXPECT_TRUE(grey.IsUsable());
}

TEST_F(GreylistingTest, KeyTextHoldsAddressSenderAndRecipients) {
    // Every part of the text "<address>:<sender or <>>:<recipients>"
    // changes the key; an empty sender is written "<>".
    const u64 nullSender = Greylisting::Key(0xC0A80005, "", "a@x.example");
    EXPECT_EQ(nullSender, Greylisting::Key(0xC0A80005, "<>", "a@x.example"));
    EXPECT_NE(nullSender, Greylisting::Key(0xC0A80006, "", "a@x.example"));
    EXPECT_NE(nullSender, Greylisting::Key(0xC0A80005, "b@y.example", "a@x.example"));
    // Recipient case is part of the key; the receiver test below depends on this with R2 and r2.
    EXPECT_NE(Greylisting::Key(1, "s", "a@x.example"), Greylisting::Key(1, "s", "A@x.example"));
}

TEST_F(GreylistingTest, WhitelistedClientsPassUntilThePurgeRemovesThem) {
    Configure("minlastseen 6\nttlwhitelist 3600\n");
    const u32 client = 0x0A000002;
    const u64 key = Greylisting::Key(client, "s@origin.example", "r@example.test");
    ASSERT_EQ(grey.Check(client, key), 0);
    Age("greylist", 10);
    // Passing with a whitelist lifetime set also enters the client in the whitelist, which the
    // next line counts.
    ASSERT_EQ(grey.Check(client, key), 1);
    EXPECT_EQ(Sql("SELECT count(*) FROM whitelist"), "1");
    const u64 other = Greylisting::Key(client, "t@origin.example", "q@example.test");
    // This key was never seen before, so only the client's whitelist entry can let it pass.
    EXPECT_EQ(grey.Check(client, other), 1) << "a whitelisted client is not greylisted";
    EXPECT_EQ(grey.Check(client + 1, other), 0) << "another client is";
    grey.PurgeWhitelist();
    EXPECT_EQ(Sql("SELECT count(*) FROM whitelist"), "1") << "young rows stay";
    // One second beyond the lifetime of 3600.
    Age("whitelist", 3601);
    grey.PurgeWhitelist();
    EXPECT_EQ(Sql("SELECT count(*) FROM whitelist"), "0");
    EXPECT_EQ(grey.Check(client, Greylisting::Key(client, "u@origin.example", "q@example.test")), 0);
}

TEST_F(GreylistingTest, DatabaseRunsInWalModeWithATimeIndexAndPurgeJobsFollowReloads) {
    Configure("minlastseen 6\n");
    // The first Check opens the database and queues the purge job, so it has to come before the
    // checks below.
    ASSERT_EQ(grey.Check(1, 2), 0);
    // Cross-check with the sqlite3 program.
    std::string mode;
    // WAL mode is recorded in the database file, so a separate process sees it too.
    ASSERT_EQ(RunCommandOutput("sqlite3 " + Db() + " 'PRAGMA journal_mode;'", &mode), 0);
    EXPECT_EQ(mode, "wal\n");
    EXPECT_NE(Sql("SELECT sql FROM sqlite_master WHERE type='index' AND tbl_name='greylist' AND sql LIKE '%timestamp%'"),
              "");
    ASSERT_EQ(g_scheduledDelays.size(), 1u) << "the greylist purge only; no whitelist lifetime";
    // The greylist purge removes rows older than the timeout and re-queues
    // itself after 60 s.
    Age("greylist", 21601);
    // Running a job appends its successor: index 0 is the first greylist purge and 1 its repeat, 2
    // will be the first whitelist purge and 3 its repeat.
    g_scheduledJobs[0](&grey);
    EXPECT_EQ(Sql("SELECT count(*) FROM greylist"), "0");
    ASSERT_EQ(g_scheduledDelays.size(), 2u);
    EXPECT_EQ(g_scheduledDelays[1], 60000u);
    // A reload that sets a whitelist lifetime starts its purge job.
    Configure("minlastseen 6\nttlwhitelist 60\n");
    ASSERT_EQ(grey.Check(1, 3), 0);
    // Three and not four: the reload does not queue a second greylist purge beside the one already
    // waiting.
    ASSERT_EQ(g_scheduledDelays.size(), 3u);
    g_scheduledJobs[2](&grey);
    ASSERT_EQ(g_scheduledDelays.size(), 4u);
    EXPECT_EQ(g_scheduledDelays[3], 3600000u);
}

TEST_F(GreylistingTest, AnUnusableStoreTurnsGreylistingOffUntilTheNextReload) {
    Configure("minlastseen 6\n");
    // A store "directory" below a plain file: no one can create it.
    smtptest::WriteFile(dir + "/plain", "x");
    // A snapshot whose store directory cannot hold the database.
    ConfigSnapshot* bad = new ConfigSnapshot();
    // A plain file as a path component fails for root as well, which removing permissions would
    // not achieve.
    bad->dirs.store.SetCStr((dir + "/plain/").c_str());
    bad->TerminateTexts();
    ConfigSnapshot::SetCurrent(bad);
    // A first attempt would normally give 0; with the store unusable, mail is let through instead
    // of being refused.
    EXPECT_EQ(grey.Check(7, 8), 1);
    EXPECT_EQ(grey.Check(7, 8), 1);
    EXPECT_FALSE(grey.IsUsable());
    const std::string log = GlobalLog();
    EXPECT_NE(log.find("Greylisting: Failed to open/create database ("), std::string::npos) << log;
    EXPECT_NE(log.find("Greylisting has been disabled due to errors."), std::string::npos) << log;
    Configure("minlastseen 6\n");
    EXPECT_EQ(grey.Check(7, 8), 0) << "tried again after the reload";
}

TEST_F(GreylistingTest, TheReceiverRefusesTheFirstAttemptAndAcceptsTheRetry) {
    Configure("minlastseen 6\n");
    // Runs one transaction and returns the DATA reply if it is a refusal, otherwise the reply to
    // the finished message. Recipients are accepted in either case, because the key covers the
    // whole list and is complete only at DATA.
    auto attempt = [&](Session& s, const std::vector<std::string>& rcpts) {
        EXPECT_EQ(s.Ask("MAIL FROM:<s@origin.example>"), "250 OK - mail from <s@origin.example>");
        for (const std::string& r : rcpts) EXPECT_EQ(s.Ask("RCPT TO:<" + r + ">"), "250 OK - Recipient <" + r + ">");
        const std::string reply = s.Ask("DATA");
        if (reply != "354 Send data.  End with CRLF.CRLF") return reply;
        return s.Ask("Subject: grey\r\n\r\nx\r\n.");
    };
    Session s;
    ASSERT_EQ(s.Ask("EHLO client.example"), "250-gw.example.test|250 SIZE 52428800");
    EXPECT_EQ(attempt(s, {"r1@example.test", "R2@example.test"}), "451 Greylisting active");
    EXPECT_EQ(s.Ask("MAIL FROM:<s@origin.example>"), "503 Bad sequence of commands") << "RSET first";
    EXPECT_EQ(s.Ask("RSET"), "250 OK - Reset");
    // Swapping the recipients gives the same key, so the row count stays at 1.
    EXPECT_EQ(attempt(s, {"R2@example.test", "r1@example.test"}), "451 Greylisting active") << "same key";
    EXPECT_EQ(Sql("SELECT count(*) FROM greylist"), "1");
    EXPECT_EQ(s.Ask("RSET"), "250 OK - Reset");
    EXPECT_EQ(attempt(s, {"r2@example.test", "r1@example.test"}), "451 Greylisting active") << "case counts";
    EXPECT_EQ(Sql("SELECT count(*) FROM greylist"), "2");
    EXPECT_EQ(s.Ask("RSET"), "250 OK - Reset");
    // The refused attempts left no message behind.
    EXPECT_TRUE(ListFiles(Scan()).empty());
    Age("greylist", 10);
    EXPECT_EQ(attempt(s, {"r1@example.test", "R2@example.test"}).substr(0, 7), "250 OK ");
    // A route without greylisting switches it off for the transaction.
    EXPECT_EQ(attempt(s, {"r3@example.test", "o@other.test"}).substr(0, 7), "250 OK ");
    s.Finish();
    EXPECT_EQ(ListFiles(Scan()).size(), 3u);
    const std::string log = MailLog();
    // The 16 hex digits are the width of the 64-bit key.
    EXPECT_TRUE(std::regex_search(log, std::regex("Greylisted \\[GrID=[0-9A-F]{16}\\]: , \"451 Greylisting active\", "
                                                  "Client=127\\.0\\.0\\.1, HELO=\"client\\.example\", "
                                                  "From=\"s@origin\\.example\", To=\"r1@example\\.test,R2@example\\.test\"")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("Receiver\\[[0-9a-f]{8}\\] \\[GrID=[0-9A-F]{16}\\]: Accepted, ")))
        << log;
}

TEST_F(GreylistingTest, IgnoredClientsAndSendersAreNotGreylisted) {
    InstallConfig(ReceiverConfig("<greylist>\nminlastseen 6\n<ignore>\n@trusted.example\n</ignore>\n</greylist>\n",
                                 "greylist"));
    grey.MarkReload();
    Session s;
    ASSERT_EQ(s.Ask("HELO x"), "250 OK");
    // Differs in case from the ignore entry, so the domain match has to ignore case.
    EXPECT_EQ(s.Ask("MAIL FROM:<a@Trusted.Example>"), "250 OK - mail from <a@Trusted.Example>");
    EXPECT_EQ(s.Ask("RCPT TO:<r@example.test>"), "250 OK - Recipient <r@example.test>");
    EXPECT_EQ(s.Ask("DATA"), "354 Send data.  End with CRLF.CRLF");
    EXPECT_EQ(s.Ask("x\r\n.").substr(0, 7), "250 OK ");
    // RSET gives greylisting back for the next sender.
    EXPECT_EQ(s.Ask("RSET"), "250 OK - Reset");
    EXPECT_EQ(s.Ask("MAIL FROM:<a@elsewhere.example>"), "250 OK - mail from <a@elsewhere.example>");
    EXPECT_EQ(s.Ask("RCPT TO:<r@example.test>"), "250 OK - Recipient <r@example.test>");
    // Same session and recipient as before, so only the changed sender accounts for the refusal.
    EXPECT_EQ(s.Ask("DATA"), "451 Greylisting active");
}

}  // namespace
