// The internal user store and its file vxpasswd: lines written and read,
// malformed lines, removed users, concurrent changes, users admitted by a
// permission set's password.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "AuthTestSupport.h"
#include "access/auth/Authenticator.h"
#include "access/auth/InternalAuthenticator.h"
#include "access/auth/InternalUserStore.h"
#include "core/containers/CMyStringListT.h"

namespace {

using authtest::Sha1Hex;

class InternalUserStoreTest : public ::testing::Test {
protected:
    void SetUp() override { store.SetDirectory(temp.dir.c_str()); }

    authtest::TempDirWithLog temp;
    InternalUserStore store;
};

// The digest text of user in the file; "" when absent.
std::string FileDigest(const std::string& file, const std::string& user) {
    const size_t at = file.find(user + ":");
    if (at == std::string::npos) return "";
    const size_t start = at + user.size() + 1;
    return file.substr(start, file.find("\r\n", start) - start);
}

// python3's hashlib says whether digest is the salted form of password.
bool PythonAgrees(const std::string& password, const std::string& digest) {
    std::string out;
    const std::string command =
        "python3 -c 'import hashlib,sys; p=sys.argv[2].split(\"$\"); "
        "print(p[1]==\"pbkdf2-sha256\" and hashlib.pbkdf2_hmac(\"sha256\", sys.argv[1].encode(), "
        "bytes.fromhex(p[3]), int(p[2])).hex()==p[4])' '" + password + "' '" + digest + "'";
    EXPECT_EQ(RunCommandOutput(command, &out), 0) << out;
    return out == "True\n";
}

TEST_F(InternalUserStoreTest, SetPasswordWritesTheLineAndAnEmptyOneRemoves) {
    ASSERT_TRUE(store.SetPassword("Anna", "Secret-1"));
    const std::string first = temp.Read("vxpasswd");
    const std::string anna = FileDigest(first, "anna");
    EXPECT_EQ(first, "anna:" + anna + "\r\n");
    // Salted and slow, told apart by its form; checked by another
    // implementation of PBKDF2-HMAC-SHA-256.
    EXPECT_EQ(anna.rfind("$pbkdf2-sha256$100000$", 0), 0u) << anna;
    EXPECT_EQ(anna.size(), std::string("$pbkdf2-sha256$100000$").size() + 32 + 1 + 64) << anna;
    EXPECT_TRUE(PythonAgrees("Secret-1", anna)) << anna;
    EXPECT_FALSE(PythonAgrees("Secret-2", anna)) << anna;
    struct stat st {};
    ASSERT_EQ(stat(temp.Path("vxpasswd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(temp.Path("vxpasswd-new")));

    EXPECT_EQ(store.Check("ANNA", "Secret-1"), InternalUserStore::kAccepted);
    EXPECT_EQ(store.Check("anna", "secret-1"), InternalUserStore::kWrongPassword);
    EXPECT_EQ(store.Check("bob", "Secret-1"), InternalUserStore::kUnknownUser);

    ASSERT_TRUE(store.SetPassword("ben", "pw2"));
    ASSERT_TRUE(store.SetPassword("anna", "Secret-2"));  // replaces
    std::string text = temp.Read("vxpasswd");
    EXPECT_TRUE(PythonAgrees("Secret-2", FileDigest(text, "anna"))) << text;
    EXPECT_TRUE(PythonAgrees("pw2", FileDigest(text, "ben"))) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    // A new salt each time: the same password gives another digest.
    ASSERT_TRUE(store.SetPassword("anna", "Secret-2"));
    EXPECT_NE(FileDigest(temp.Read("vxpasswd"), "anna"), FileDigest(text, "anna"));

    const std::string ben = FileDigest(text, "ben");
    ASSERT_TRUE(store.SetPassword("ANNA", ""));
    EXPECT_EQ(temp.Read("vxpasswd"), "ben:" + ben + "\r\n");
    EXPECT_EQ(store.Check("anna", "Secret-2"), InternalUserStore::kUnknownUser);
    ASSERT_TRUE(store.RemoveUser("nobody"));

    CMyStringListT names;
    store.ListUserNames(names);
    ASSERT_EQ(names.count, 1u);
    EXPECT_STREQ(names.head->Text(), "ben");
}

TEST_F(InternalUserStoreTest, LoadReadsTheFileAndReportsBadLines) {
    std::string upper = Sha1Hex("carl-pw");
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    temp.Write("vxpasswd", "Carl:" + upper + "\r\n" +                      // 1: mixed case, upper-case hex
                               "dora:" + Sha1Hex("dora-pw").substr(0, 39) + "\n" +  // 2: 39 digits
                               "\n" +                                                 // 3: empty
                               "eve\n" +                                              // 4: one element
                               "\"x:y\"::" + Sha1Hex("xy-pw") + ":ignored\n" +       // 5: quoted name
                               "\"\":" + Sha1Hex("empty-pw") + "\n");                     // 6: empty quoted name
    store.Load();
    EXPECT_EQ(store.Check("CARL", "carl-pw"), InternalUserStore::kAccepted);
    EXPECT_EQ(store.Check("dora", "dora-pw"), InternalUserStore::kUnknownUser);
    EXPECT_EQ(store.Check("x:y", "xy-pw"), InternalUserStore::kAccepted);
    const std::string log = temp.Log();
    EXPECT_NE(log.find("Internal-Authentication: vxpasswd:2: Invalid digest-size"), std::string::npos) << log;
    EXPECT_NE(log.find("Internal-Authentication: vxpasswd:3: Need at least 2 elements in line"), std::string::npos);
    EXPECT_NE(log.find("Internal-Authentication: vxpasswd:4: Need at least 2 elements in line"), std::string::npos);
    // A user without a name could not be written back: not a user.
    EXPECT_NE(log.find("Internal-Authentication: vxpasswd:6: Need at least 2 elements in line"), std::string::npos);
    EXPECT_EQ(store.Check("", "empty-pw"), InternalUserStore::kUnknownUser);
    EXPECT_EQ(log.find("vxpasswd:1:"), std::string::npos);
    EXPECT_EQ(log.find("vxpasswd:5:"), std::string::npos);

    // A user removed from the file is refused after the next load.
    temp.Write("vxpasswd", "\"x:y\":" + Sha1Hex("xy-pw") + "\r\n");
    store.Load();
    EXPECT_EQ(store.Check("carl", "carl-pw"), InternalUserStore::kUnknownUser);
    EXPECT_EQ(store.Check("x:y", "xy-pw"), InternalUserStore::kAccepted);

    // A quoted name survives a rewrite of the file.
    ASSERT_TRUE(store.SetPassword("fred", "f"));
    InternalUserStore reread;
    reread.SetDirectory(temp.dir.c_str());
    reread.Load();
    EXPECT_EQ(reread.Check("x:y", "xy-pw"), InternalUserStore::kAccepted);
    EXPECT_EQ(reread.Check("fred", "f"), InternalUserStore::kAccepted);

    // Without a file the table keeps what it has.
    std::filesystem::remove(temp.Path("vxpasswd"));
    store.Load();
    EXPECT_EQ(store.Check("fred", "f"), InternalUserStore::kAccepted);
}

// A salted entry may ask for as many iterations as a login may cost and no
// more: 1,000,000 logs in (the digest made by python3's hashlib), one more
// is refused with a log line and its user is unknown.
TEST_F(InternalUserStoreTest, EntriesAboveTheIterationBoundAreRefused) {
    std::string made;
    ASSERT_EQ(RunCommandOutput("python3 -c 'import hashlib; s=bytes(range(16)); "
                               "print(s.hex(), hashlib.pbkdf2_hmac(\"sha256\", b\"costly-pw\", s, 1000000).hex())'",
                               &made),
              0);
    const std::string salt = made.substr(0, 32), digest = made.substr(33, 64);
    temp.Write("vxpasswd", "bound:$pbkdf2-sha256$1000000$" + salt + "$" + digest + "\r\n" +
                               "above:$pbkdf2-sha256$1000001$" + salt + "$" + digest + "\r\n" +
                               "far:$pbkdf2-sha256$4294967295$" + salt + "$" + digest + "\r\n");
    store.Load();
    EXPECT_EQ(store.Check("bound", "costly-pw"), InternalUserStore::kAccepted);
    EXPECT_EQ(store.Check("above", "costly-pw"), InternalUserStore::kUnknownUser);
    EXPECT_EQ(store.Check("far", "costly-pw"), InternalUserStore::kUnknownUser);
    const std::string log = temp.Log();
    EXPECT_EQ(log.find("vxpasswd:1:"), std::string::npos) << log;
    EXPECT_NE(log.find("Internal-Authentication: vxpasswd:2: Iteration count above 1000000"), std::string::npos) << log;
    EXPECT_NE(log.find("Internal-Authentication: vxpasswd:3: Iteration count above 1000000"), std::string::npos) << log;
}

// Old unsalted entries (sha1sum of the password) still log in, and a
// successful check replaces the entry by the salted form; a failed one and
// a wrong password leave it. Damaged salted entries are refused.
TEST_F(InternalUserStoreTest, OldDigestsAreReadAndUpgradedAtTheNextLogin) {
    temp.Write("vxpasswd", "old:" + Sha1Hex("old-pw") + "\r\nkept:" + Sha1Hex("kept-pw") + "\r\n" +
                               "bad:$pbkdf2-sha256$100000$00$11\r\n" +
                               "slow:$pbkdf2-sha256$99999999$" + std::string(32, '0') + "$" +
                               std::string(64, '0') + "\r\n");
    store.Load();
    EXPECT_NE(temp.Log().find("vxpasswd:3: Invalid digest-size"), std::string::npos) << temp.Log();
    EXPECT_NE(temp.Log().find("vxpasswd:4: Iteration count above 1000000"), std::string::npos) << temp.Log();
    EXPECT_EQ(store.Check("bad", "x"), InternalUserStore::kUnknownUser);
    EXPECT_EQ(store.Check("slow", "x"), InternalUserStore::kUnknownUser);

    EXPECT_EQ(store.Check("old", "wrong"), InternalUserStore::kWrongPassword);
    EXPECT_EQ(FileDigest(temp.Read("vxpasswd"), "old"), Sha1Hex("old-pw"));
    EXPECT_EQ(store.Check("OLD", "old-pw"), InternalUserStore::kAccepted);
    const std::string file = temp.Read("vxpasswd");
    EXPECT_TRUE(PythonAgrees("old-pw", FileDigest(file, "old"))) << file;
    EXPECT_EQ(FileDigest(file, "kept"), Sha1Hex("kept-pw"));
    EXPECT_EQ(store.Check("old", "old-pw"), InternalUserStore::kAccepted);
    InternalUserStore reread;
    reread.SetDirectory(temp.dir.c_str());
    reread.Load();
    EXPECT_EQ(reread.Check("old", "old-pw"), InternalUserStore::kAccepted);
    EXPECT_EQ(reread.Check("old", "Old-pw"), InternalUserStore::kWrongPassword);

    // A password set in the file meanwhile is not overwritten by the
    // upgrade of the old one.
    temp.Write("vxpasswd", "kept:" + Sha1Hex("new-pw") + "\r\n");
    EXPECT_EQ(store.Check("kept", "kept-pw"), InternalUserStore::kAccepted);
    EXPECT_EQ(temp.Read("vxpasswd"), "kept:" + Sha1Hex("new-pw") + "\r\n");
}

TEST_F(InternalUserStoreTest, ChangesKeepEditsOfTheFileAndConcurrentChangesAllLand) {
    ASSERT_TRUE(store.SetPassword("amy", "a"));
    // Someone else adds a user to the shared file.
    temp.Write("vxpasswd", temp.Read("vxpasswd") + "zed:" + Sha1Hex("z") + "\r\n");
    ASSERT_TRUE(store.SetPassword("bea", "b"));
    EXPECT_EQ(store.Check("zed", "z"), InternalUserStore::kAccepted);

    constexpr int kUsers = 25;
    auto setMany = [this](const char* prefix) {
        for (int i = 0; i < kUsers; ++i) {
            const std::string user = prefix + std::to_string(i);
            EXPECT_TRUE(store.SetPassword(user.c_str(), user.c_str()));
        }
    };
    std::thread first(setMany, "left");
    std::thread second(setMany, "right");
    first.join();
    second.join();

    InternalUserStore reread;
    reread.SetDirectory(temp.dir.c_str());
    reread.Load();
    for (const char* prefix : {"left", "right"}) {
        for (int i = 0; i < kUsers; ++i) {
            const std::string user = prefix + std::to_string(i);
            EXPECT_EQ(reread.Check(user.c_str(), user.c_str()), InternalUserStore::kAccepted) << user;
        }
    }
    for (const char* user : {"amy", "bea", "zed"})
        EXPECT_NE(reread.Check(user, "?"), InternalUserStore::kUnknownUser) << user;
}

TEST_F(InternalUserStoreTest, RefusesNamesThatWouldBreakTheFile) {
    ASSERT_TRUE(store.SetPassword("ok", "pw"));
    const std::string before = temp.Read("vxpasswd");
    for (const char* name : {"a:b", "x\r\nroot", "line\nbreak", "\"quoted", ""}) {
        EXPECT_FALSE(store.SetPassword(name, "pw")) << name;
    }
    EXPECT_EQ(temp.Read("vxpasswd"), before);
}

// A change the file does not take is not in force either: the caller is
// told it failed, and the next start would read the old file.
TEST_F(InternalUserStoreTest, AFailedSaveChangesNothing) {
    ASSERT_TRUE(store.SetPassword("anna", "old"));
    const std::string before = temp.Read("vxpasswd");
    // A directory where "vxpasswd-new" cannot be made (root writes into a
    // read-only one, so the program test covers that).
    store.SetDirectory((temp.dir + "/missing/").c_str());
    EXPECT_FALSE(store.SetPassword("anna", "new"));
    EXPECT_FALSE(store.SetPassword("bert", "pw"));
    EXPECT_FALSE(store.RemoveUser("anna"));
    EXPECT_EQ(store.Check("anna", "old"), InternalUserStore::kAccepted);
    EXPECT_EQ(store.Check("anna", "new"), InternalUserStore::kWrongPassword);
    EXPECT_EQ(store.Check("bert", "pw"), InternalUserStore::kUnknownUser);
    EXPECT_EQ(temp.Read("vxpasswd"), before);
    // The log says which file and why, for the operator whose tool only
    // heard that the store was not updated.
    EXPECT_NE(temp.Log().find("the password store '" + temp.dir + "/missing/vxpasswd' was not updated: cannot create '" +
                              temp.dir + "/missing/vxpasswd-new': No such file or directory"),
              std::string::npos)
        << temp.Log();
}

TEST_F(InternalUserStoreTest, PermissionSetPasswordAdmitsInMemoryOnly) {
    const std::string longPassword(1000, 'k');
    std::string base64Long;
    ASSERT_EQ(RunCommandOutput("printf '%s' '" + longPassword + "' | head -c 765 | base64 -w0", &base64Long), 0);
    std::string base64Pw, base64Tail;
    ASSERT_EQ(RunCommandOutput("printf '%s' 'Pw9' | base64 -w0", &base64Pw), 0);
    ASSERT_EQ(RunCommandOutput("printf '%s' 'w9' | base64 -w0", &base64Tail), 0);
    struct Case {
        const char* user;
        std::string password;
        std::string expected;
        bool admitted;
    };
    const Case cases[] = {
        {"u1", "Pw9", "Pw9", true},
        {"u2", "Pw9", base64Pw, true},
        {"u3", "Pw9", "=" + base64Tail, true},
        {"u4", longPassword, base64Long, true},
        {"u5", "Pw9", "pw9", false},
        {"u6", "Pw9", "", false},
        {"u7", "", "", false},
        {"u8", "Pw9", "=" + base64Pw, false},
        // The stored form itself is no password.
        {"u9", base64Pw, base64Pw, false},
        {"u10", base64Long, base64Long, false},
        // A clear password that is no Base64 form of a text stays clear.
        {"u11", "admin123", "admin123", true},
        {"u12", "kelp", "kelp", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(store.SetPasswordIfMatches(c.user, c.password.c_str(), c.expected.c_str()), c.admitted);
        EXPECT_EQ(store.Check(c.user, c.password.c_str()),
                  c.admitted ? InternalUserStore::kAccepted : InternalUserStore::kUnknownUser);
    }
    // Never written to vxpasswd, and forgotten by the next load, also one
    // without a file (a fresh installation's, whose configured password was
    // just changed); the users of the file stay.
    EXPECT_FALSE(std::filesystem::exists(temp.Path("vxpasswd")));
    ASSERT_TRUE(store.SetPassword("filed", "x"));
    EXPECT_EQ(temp.Read("vxpasswd").find("u1"), std::string::npos);
    EXPECT_EQ(store.Check("u1", "Pw9"), InternalUserStore::kUnknownUser);
    ASSERT_TRUE(store.SetPasswordIfMatches("u1", "Pw9", "Pw9"));
    std::filesystem::remove(temp.Path("vxpasswd"));
    const u64 before = store.Generation();
    store.Load();
    EXPECT_EQ(store.Check("u1", "Pw9"), InternalUserStore::kUnknownUser);
    EXPECT_EQ(store.Check("filed", "x"), InternalUserStore::kAccepted);
    EXPECT_NE(store.Generation(), before);
}

TEST_F(InternalUserStoreTest, AuthenticatorsAnswerWithTheirStatus) {
    ASSERT_TRUE(store.SetPassword("anna", "pw"));
    FAuthentication::Internal internal;
    internal.GetStore().SetDirectory(temp.dir.c_str());
    internal.Reload();
    struct Case {
        const char* user;
        const char* password;
        bool ok;
        u32 status;
    };
    const Case cases[] = {{"Anna", "pw", true, 0}, {"nobody", "pw", false, 1}, {"anna", "PW", false, 2}};
    for (const Case& c : cases) {
        FAuthentication::Credentials credentials;
        credentials.user.SetCStr(c.user);
        credentials.password.SetCStr(c.password);
        FAuthentication::Result result;
        EXPECT_EQ(internal.Authenticate(credentials, result), c.ok) << c.user;
        EXPECT_EQ(result.status, c.status) << c.user;
    }
    FAuthentication::Negotiate negotiate;
    negotiate.Reload();
    FAuthentication::Credentials credentials;
    credentials.user.SetCStr("anna");
    credentials.password.SetCStr("pw");
    FAuthentication::Result result;
    EXPECT_FALSE(negotiate.Authenticate(credentials, result));
}

}  // namespace
