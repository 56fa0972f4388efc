// The lock-page session of one client: periods from the configuration, the
// context states Check gives, data-collector submissions with their tries
// and confirmation, the confirmation token and the traffic counter.

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/acl/AccessControlContext.h"
#include "access/acl/DataCollectorForm.h"
#include "config/ConfigSnapshot.h"
#include "core/containers/CMyHashTable.h"
#include "core/winport/ThreadClock.h"
#include "net/client/LockPageSession.h"
#include "service/reporting/DataCollectorStoreBase.h"
#include "streams/CfgTreeSupport.h"

namespace {

// Records what the lock page hands to the data-collector store.
class FakeStore : public DataCollectorStoreBase {
public:
    bool AddSession(const Session& session) override {
        // Tokens are binary and end in zero bytes, so they are copied by size; copying them as C
        // strings would stop at the first zero byte.
        added.emplace_back(reinterpret_cast<const char*>(session.token), kTokenSize);
        formNames.push_back(session.formName);
        sources.push_back(session.clientAddress);
        routers.push_back(session.routerAddress);
        // Reporting success lets the session count the submission as stored and start waiting for
        // the confirmation.
        return true;
    }
    bool ConfirmEmail(const u8* token) override {
        confirmed.emplace_back(reinterpret_cast<const char*>(token), kTokenSize);
        return true;
    }
    std::vector<std::string> added, confirmed, formNames;
    std::vector<u32> sources, routers;
};

void Install(const std::string& text) {
    ConfigSnapshot* s = new ConfigSnapshot();
    ASSERT_TRUE(LoadCfg(s, text));
    // The snapshot is handed over and not deleted here. It stays current until the next Install or
    // until TearDown sets null.
    ConfigSnapshot::SetCurrent(s);
}

// Both periods are far longer than a test runs, so neither the 60 s session nor the 30 s
// confirmation deadline passes while a test uses this text.
const char kDataCollector[] =
    "<access>\n<lockpage>\nsession_timeout 60\n<datacollector>\nconfirm_timeout 30\nconfirm_tries 3\n"
    "</datacollector>\n</lockpage>\n</access>\n";

class LockPageTest : public ::testing::Test {
protected:
    // Email and name are mandatory and phone is not, so Submit, which never fills in phone, can
    // still produce a complete form.
    void SetUp() override {
        form.name.SetCStr("form1");
        form.SetField("email", "E-mail", 0, true);
        form.SetField("name", "Name", 1, true);
        form.SetField("phone", "Phone", 2, false);
        ASSERT_TRUE(values.Init(16, 0, ~u64(0), -1));
    }
    // The current snapshot is global, so it is withdrawn to keep one test's periods out of the
    // next.
    void TearDown() override { ConfigSnapshot::SetCurrent(nullptr); }
    i32 Submit(const char* email, const char* name) {
        values.RemoveAll();
        if (email) values.SetText("email", email);
        if (name) values.SetText("name", name);
        id.Empty();
        mail.Empty();
        return LockPageSession::SubmitForm(session, form, values, 0xC0A80005, 0x0A000001, id, mail);
    }
    // The lock state Check leaves in a context that had before.
    i32 StateAfterCheck(i32 before) {
        // The context is new for each call, so what is carried from one check to the next is in
        // the session alone.
        AccessControlContext context;
        context.lockState = before;
        LockPageSession::Check(session, context);
        return context.lockState;
    }

    FakeStore store;
    LockPageSession session;
    FAccessControl::DataCollectorForm form;
    CMyHashTable values;
    FString_G id, mail;
};

TEST_F(LockPageTest, PeriodLengthComesFromTheLockPageOrTheTopLevel) {
    struct Case {
        const char* config;
        u64 seconds;
    };
    // -1 on the lock page means "not set here" and lets the top-level value count; with neither
    // given, the period is an hour.
    const Case cases[] = {
        {"<access>\n<lockpage>\nsession_timeout 120\n</lockpage>\n</access>\n", 120},
        {"ignore_Welcome_timeout 90\n<access>\n<lockpage>\nsession_timeout -1\n</lockpage>\n</access>\n", 90},
        {"", 3600},
    };
    for (const Case& c : cases) {
        Install(c.config);
        LockPageSession s;
        // Refresh reads the clock somewhere between before and after, so for 120 s the end lies at
        // least 120000 ms after the first and at most 120000 ms after the second. The unsigned
        // 32-bit differences stay right even if the tick counter wraps in between.
        const u32 before = GetTickMs();
        LockPageSession::Refresh(s, false);
        const u32 after = GetTickMs();
        const u32 end = static_cast<u32>(s.GetPeriodEnd());
        EXPECT_GE(end - before, c.seconds * 1000) << c.config;
        EXPECT_LE(end - after, c.seconds * 1000) << c.config;
        // A second acknowledgement within the period changes nothing.
        LockPageSession::Refresh(s, false);
        EXPECT_EQ(static_cast<u32>(s.GetPeriodEnd()), end) << c.config;
    }
}

// A period of 0 s has passed at the next request: a context that was let
// through (1) starts over as 6; a context in state 0 stays.
TEST_F(LockPageTest, ZeroLengthPeriodHasPassedAtTheNextRequest) {
    // Unlike -1, 0 is a real length and does not fall back to another setting.
    Install("<access>\n<lockpage>\nsession_timeout 0\n</lockpage>\n</access>\n");
    LockPageSession::Refresh(session, false);
    // An end of 0 stands for "no period started", so a started period must show something else
    // even when its length is 0.
    EXPECT_NE(session.GetPeriodEnd(), 0);
    EXPECT_EQ(StateAfterCheck(1), 6);
    EXPECT_EQ(StateAfterCheck(5), 6);
    EXPECT_EQ(StateAfterCheck(0), 0);
    // State 2 is left alone, so the passed period resets just the states that came from this
    // session, here 1 and 5.
    EXPECT_EQ(StateAfterCheck(2), 2);
}

TEST_F(LockPageTest, RunningPeriodLetsThrough) {
    Install(kDataCollector);
    LockPageSession::Refresh(session, false);
    // While the period runs, a context that starts at 0 is raised to 1, the state that lets a
    // lock-page rule apply its permission set.
    EXPECT_EQ(StateAfterCheck(0), 1);
    // Acknowledging with a form pending starts nothing.
    LockPageSession other;
    LockPageSession::Refresh(other, true);
    EXPECT_EQ(other.GetPeriodEnd(), 0);
}

TEST_F(LockPageTest, SubmissionIsStoredAndASecondOneWithinTheDeadlineRefused) {
    Install(kDataCollector);
    ASSERT_EQ(Submit("a@example.com", "Ann"), LockPageSession::kSubmitStored);
    ASSERT_EQ(store.added.size(), 1u);
    EXPECT_EQ(store.formNames[0], "form1");
    EXPECT_EQ(store.sources[0], 0xC0A80005u);
    EXPECT_EQ(store.routers[0], 0x0A000001u);
    EXPECT_STREQ(mail.CStr(), "a@example.com");
    // State 5 means that a confirmation is awaited; it takes precedence over the running period,
    // which alone would give 1.
    EXPECT_EQ(StateAfterCheck(0), 5);
    // The refusal comes before the store is called, so neither the store nor the pending list
    // grows.
    EXPECT_EQ(Submit("b@example.com", "Bob"), LockPageSession::kSubmitAwaitingConfirmation);
    EXPECT_EQ(store.added.size(), 1u);
    EXPECT_EQ(session.GetPendingCount(), 1u);
}

// With confirm_tries 3 a client submits three times in one period (each
// deadline passing at once here), then state 8 holds it.
TEST_F(LockPageTest, TriesRunOutAfterConfirmTriesSubmissions) {
    // With a deadline of 0 s the wait is over at once, so the next submission is not turned away
    // as awaiting confirmation.
    Install("<access>\n<lockpage>\nsession_timeout 60\n<datacollector>\nconfirm_timeout 0\nconfirm_tries 3\n"
            "</datacollector>\n</lockpage>\n</access>\n");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Submit("a@example.com", "Ann"), LockPageSession::kSubmitStored) << "submission " << i;
        // After the first and second submissions the client may try again and the state stays 0;
        // the third uses up the last try, which is checked after the loop.
        if (i < 2) {
            EXPECT_EQ(StateAfterCheck(0), 0) << "tries left after submission " << i;
        }
    }
    EXPECT_EQ(session.GetTriesLeft(), 0);
    EXPECT_EQ(StateAfterCheck(0), 8);
    // A passed deadline does not remove the pending entries: all three remain.
    EXPECT_EQ(session.GetPendingCount(), 3u);
}

TEST_F(LockPageTest, IncompleteFormStoresNothingAndLeavesNoDeadlineRunning) {
    Install(kDataCollector);
    EXPECT_EQ(Submit("a@example.com", nullptr), LockPageSession::kSubmitIncomplete);
    EXPECT_TRUE(store.added.empty());
    EXPECT_EQ(session.GetPendingCount(), 0u);
    // The submission did start the period, although it stored nothing. What it must not start is
    // the confirmation deadline, or the client could not send the corrected form at once.
    EXPECT_NE(session.GetPeriodEnd(), 0);
    EXPECT_NE(StateAfterCheck(0), 5);
    // The next, complete submission is a repeated one of the period.
    EXPECT_EQ(Submit("a@example.com", "Ann"), LockPageSession::kSubmitStored);
}

TEST_F(LockPageTest, ConfirmationMatchesOnlyAPendingId) {
    Install(kDataCollector);
    EXPECT_FALSE(LockPageSession::ConfirmSubmission(session, "x"));  // nothing pending
    ASSERT_EQ(Submit("a@example.com", "Ann"), LockPageSession::kSubmitStored);
    const std::string good(id.CStr());
    std::string wrong = good;
    // Changing the last character keeps the length, so this id differs in content alone. The list
    // below adds one that is too short, one that is too long and an empty one, which a comparison
    // of prefixes would let through.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    for (const std::string& bad : {wrong, good.substr(0, good.size() - 1), good + "0", std::string()}) {
        EXPECT_FALSE(LockPageSession::ConfirmSubmission(session, bad.c_str())) << bad;
    }
    EXPECT_TRUE(store.confirmed.empty());
    // Failed confirmations leave the session waiting, so the right id still works afterwards.
    EXPECT_EQ(StateAfterCheck(0), 5);
    EXPECT_TRUE(LockPageSession::ConfirmSubmission(session, good.c_str()));
    ASSERT_EQ(store.confirmed.size(), 1u);
    // The text id must lead back to the same binary token that was stored at submission.
    EXPECT_EQ(store.confirmed[0], store.added[0]);
    EXPECT_EQ(session.GetConfirmDeadline(), 0);
    EXPECT_EQ(session.GetPendingCount(), 0u);
    // With nothing pending, the period that began with the submission counts again and gives 1.
    EXPECT_EQ(StateAfterCheck(0), 1);
    // A successful confirmation removes the entry, so an id works once.
    EXPECT_FALSE(LockPageSession::ConfirmSubmission(session, good.c_str()));
}

// Tokens are random, 24 bytes with four zero bytes at the end, and their
// text is the fixed-width form of every random byte.
TEST(DataCollectorTokenTest, RandomTokensHaveAFixedTextForm) {
    std::set<std::string> texts;
    for (int i = 0; i < 200; ++i) {
        DataCollectorToken t;
        ASSERT_TRUE(DataCollectorToken::MakeRandom(&t));
        // The OR of the four bytes is 0 exactly when each of them is 0.
        EXPECT_EQ(t.zero[0] | t.zero[1] | t.zero[2] | t.zero[3], 0);
        char text[DataCollectorToken::kTextSize];
        t.Text(text);
        // 16 + 4 + 4 + 4 + 12 hex digits and four dashes make 44. Leading zeros must be written,
        // or the length would vary with the random values.
        ASSERT_EQ(strlen(text), 44u) << text;
        texts.insert(text);
    }
    // The set merges equal texts, so 200 entries mean that no token came up twice.
    EXPECT_EQ(texts.size(), 200u);
    DataCollectorToken fixed;
    fixed.a = 0x0123456789ABCDEFull;
    fixed.b = 0x1111;
    fixed.c = 0x2222;
    // The eight bytes are written from last to first: 08 07 form the fourth group and 06 down to
    // 01 the fifth. Distinct values make a change of order visible.
    const u8 d[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    memcpy(fixed.d, d, sizeof d);
    char text[DataCollectorToken::kTextSize];
    fixed.Text(text);
    EXPECT_STREQ(text, "0123456789ABCDEF-1111-2222-0807-060504030201");
}

TEST(LockPageTrafficTest, CounterSaturatesAndStays) {
    LockPageSession s;
    s.AddTraffic(10);
    EXPECT_EQ(s.GetTraffic(), 10u);
    // The sum would be 0x100000002, which wraps to 2 in 32 bits; the counter must stop at its
    // maximum instead.
    s.AddTraffic(0xFFFFFFF8u);  // 10 more than fits
    EXPECT_EQ(s.GetTraffic(), 0xFFFFFFFFu);
    // At the maximum, one more byte would wrap to 0, so adding must leave it unchanged.
    s.AddTraffic(1);
    EXPECT_EQ(s.GetTraffic(), 0xFFFFFFFFu);
}

}  // namespace
