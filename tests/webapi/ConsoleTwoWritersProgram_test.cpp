// The built service through its web API with curl, as administrators with
// the write right use it one after another: a configuration file downloaded
// before another administrator's commit and uploaded after it is refused
// once, naming what it would undo; three administrators saving, committing
// and leaving in turn never lose a committed change without a refusal that
// names it; nor do two sessions of one account, hand edits with a reload
// in between, a download uploaded in a later session, or an upload that
// sets a key twice.

#include <string.h>

#include <algorithm>

#include "ConsoleProgram.h"

namespace {

// Each test runs its own service, in a network namespace of its own.
class ConsoleTwoWritersProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(s.Start()) << s.child.text;
        if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
    }

    // A console with cookies of its own.
    Console NewConsole() { return Console(s.child.pid, s.tree.dir.path / "upload.conf"); }

    // user saves body on the WCCP page, commits it and logs out.
    static void CommitAndLeave(Console& console, const std::string& user, const std::string& body) {
        ASSERT_EQ(console.Save(user, body).status, "HTTP/1.1 200 Ok");
        ASSERT_EQ(console.Commit(user).status, kActive);
        ASSERT_EQ(console.LogOut(user).status, "HTTP/1.1 200 Ok");
    }

    WritersService s;
};

TEST_F(ConsoleTwoWritersProgram, AnUploadOfADownloadOlderThanAnotherCommitIsRefusedOnceNamingIt) {
    Console console = NewConsole();
    console.LogIn("root");
    EXPECT_NE(console.LogIn("admin2").find("write_locked"), std::string::npos);

    // admin2 downloads the file while root holds the lock; root commits a
    // change and logs out.
    const HttpAnswer download = console.Download("admin2");
    ASSERT_EQ(download.status, "HTTP/1.1 200 Ok") << download.head;
    ASSERT_NE(download.body.find("designated no"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(CommitAndLeave(console, "root", R"({"designated":true})"));
    ASSERT_NE(ReadBytes(s.conf).find("designated yes"), std::string::npos);

    // admin2's edited download would silently undo root's change: refused,
    // naming it, and the file keeps it.
    const std::string edited = download.body + "# added by admin2\r\n";
    const HttpAnswer refused = console.Upload("admin2", edited);
    EXPECT_EQ(refused.status, kNotApplied) << refused.head << refused.body;
    EXPECT_NE(refused.body.find("The configuration was changed since this session downloaded it (WCCP/designated "
                                "changed): the upload was not applied"),
              std::string::npos)
        << refused.body;
    EXPECT_NE(ReadBytes(s.conf).find("designated yes"), std::string::npos) << "root's change was undone";
    EXPECT_EQ(ReadBytes(s.conf).find("# added by admin2"), std::string::npos);

    // A new download shows root's change; its edit goes in and keeps it.
    const HttpAnswer fresh = console.Download("admin2");
    EXPECT_NE(fresh.body.find("designated yes"), std::string::npos) << "the download is not the current text";
    const HttpAnswer good = console.Upload("admin2", fresh.body + "# added by admin2\r\n");
    EXPECT_EQ(good.status, "HTTP/1.1 200 Ok") << good.head << good.body;
    EXPECT_NE(ReadBytes(s.conf).find("designated yes"), std::string::npos);
    EXPECT_NE(ReadBytes(s.conf).find("# added by admin2"), std::string::npos);

    // Told once, the administrator may still mean it: the old download sent
    // again replaces the change it was told about.
    console.LogIn("admin3");
    const HttpAnswer admin3Download = console.Download("admin3");
    ASSERT_NO_FATAL_FAILURE(CommitAndLeave(console, "admin2", R"({"ip_address":"127.0.0.9"})"));
    const std::string admin3Edit = admin3Download.body + "# added by admin3\r\n";
    const HttpAnswer once = console.Upload("admin3", admin3Edit);
    EXPECT_EQ(once.status, kNotApplied) << once.head << once.body;
    EXPECT_NE(once.body.find("(WCCP/ip_address changed)"), std::string::npos) << once.body;
    EXPECT_NE(ReadBytes(s.conf).find("ip_address 127.0.0.9"), std::string::npos);
    const HttpAnswer again = console.Upload("admin3", admin3Edit);
    EXPECT_EQ(again.status, "HTTP/1.1 200 Ok") << again.head << again.body;
    EXPECT_NE(ReadBytes(s.conf).find("# added by admin3"), std::string::npos);
    EXPECT_EQ(ReadBytes(s.conf).find("ip_address 127.0.0.9"), std::string::npos);
}

// An upload by a session that downloaded nothing (a file kept from an
// earlier session, a backup) is checked against the text the session read:
// root's commit made meanwhile is named once, never undone unseen; sent
// again, the upload goes in.
TEST_F(ConsoleTwoWritersProgram, AnUploadWithoutADownloadNeverUndoesACommitUnseen) {
    Console console = NewConsole();
    console.LogIn("root");
    EXPECT_NE(console.LogIn("admin2").find("write_locked"), std::string::npos);
    const std::string kept = ReadBytes(s.conf) + "# kept by admin2\r\n";
    ASSERT_NO_FATAL_FAILURE(CommitAndLeave(console, "root", R"({"designated":true})"));
    ASSERT_NE(ReadBytes(s.conf).find("designated yes"), std::string::npos);

    const HttpAnswer once = console.Upload("admin2", kept);
    EXPECT_EQ(once.status, kNotApplied) << once.head << once.body;
    EXPECT_NE(once.body.find("The configuration was changed since this session read it (WCCP/designated changed): "
                             "the upload was not applied"),
              std::string::npos)
        << once.body;
    EXPECT_NE(ReadBytes(s.conf).find("designated yes"), std::string::npos) << "root's change was undone unseen";
    EXPECT_EQ(ReadBytes(s.conf).find("# kept by admin2"), std::string::npos);
    const HttpAnswer again = console.Upload("admin2", kept);
    EXPECT_EQ(again.status, "HTTP/1.1 200 Ok") << again.head << again.body;
    EXPECT_NE(ReadBytes(s.conf).find("# kept by admin2"), std::string::npos);
}

// Three administrators: admin2 saves while root holds the lock, root commits
// and leaves, admin3 (no changes of its own) takes the lock and commits
// the current text; admin2's commit is refused while admin3 holds the lock
// and, once admin3 has left, for root's change, by name; saved again on the
// current text, it goes in with root's. Nothing committed is lost.
TEST_F(ConsoleTwoWritersProgram, ThreeAdministratorsInTurnLoseNoCommittedChange) {
    Console console = NewConsole();
    console.LogIn("root");
    console.LogIn("admin2");
    console.LogIn("admin3");
    ASSERT_EQ(console.Save("admin2", R"({"ip_address":"127.0.0.9"})").status, "HTTP/1.1 200 Ok");
    ASSERT_NO_FATAL_FAILURE(CommitAndLeave(console, "root", R"({"designated":true})"));

    EXPECT_EQ(console.Commit("admin3").status, kActive);
    const HttpAnswer locked = console.Commit("admin2");
    EXPECT_EQ(locked.status, kNotApplied);
    EXPECT_NE(locked.body.find("The write lock is held by admin3"), std::string::npos) << locked.body;
    ASSERT_EQ(console.LogOut("admin3").status, "HTTP/1.1 200 Ok");
    const HttpAnswer stale = console.Commit("admin2");
    EXPECT_EQ(stale.status, kNotApplied);
    EXPECT_NE(stale.body.find("changed since this session read it (WCCP/designated changed)"), std::string::npos)
        << stale.body;
    EXPECT_NE(ReadBytes(s.conf).find("designated yes"), std::string::npos) << "root's change was undone";
    ASSERT_EQ(console.Save("admin2", R"({"ip_address":"127.0.0.9"})").status, "HTTP/1.1 200 Ok");
    EXPECT_EQ(console.Commit("admin2").status, kActive);
    const std::string file = ReadBytes(s.conf);
    EXPECT_NE(file.find("designated yes"), std::string::npos);
    EXPECT_NE(file.find("ip_address 127.0.0.9"), std::string::npos);
}

// Two sessions of one account: the second login takes the lock from the
// first, whose unsaved change is then refused for the lock and, once the
// second has left, for the second's commit, by name; the file keeps what
// the second committed.
TEST_F(ConsoleTwoWritersProgram, TwoSessionsOfOneAccountLoseNoChangeUnseen) {
    Console first = NewConsole();
    Console second = NewConsole();
    first.LogIn("root");
    ASSERT_EQ(first.Save("root", R"({"designated":true})").status, "HTTP/1.1 200 Ok");
    EXPECT_EQ(second.LogIn("root").find("write_locked"), std::string::npos) << "the second login has no lock";
    ASSERT_EQ(second.Save("root", R"({"ip_address":"127.0.0.9"})").status, "HTTP/1.1 200 Ok");
    ASSERT_EQ(second.Commit("root").status, kActive);

    const HttpAnswer locked = first.Commit("root");
    EXPECT_EQ(locked.status, kNotApplied) << locked.body;
    EXPECT_NE(locked.body.find("The write lock is held by root"), std::string::npos) << locked.body;
    ASSERT_EQ(second.LogOut("root").status, "HTTP/1.1 200 Ok");
    const HttpAnswer stale = first.Commit("root");
    EXPECT_EQ(stale.status, kNotApplied) << stale.body;
    EXPECT_NE(stale.body.find("changed since this session read it (WCCP/ip_address changed)"), std::string::npos)
        << stale.body;
    const std::string file = ReadBytes(s.conf);
    EXPECT_NE(file.find("ip_address 127.0.0.9"), std::string::npos) << "the second session's commit was undone";
    EXPECT_EQ(file.find("designated yes"), std::string::npos);
}

// Hand edits between a session's read and its commit: the same text with
// LF line ends (reloaded) is no change to name; an edit that leaves a
// section open, which the reload refuses (the settings in force stay), is
// named and never undone by the commit, and the session's text, now the
// file's, is then refused with its line rather than put in force.
TEST_F(ConsoleTwoWritersProgram, HandEditsAndReloadsBetweenReadAndCommit) {
    g_namespaceOf = s.child.pid;
    Console console = NewConsole();
    auto reload = [&](int want = 0, const std::string& says = "") {
        const auto [status, output] = RunProgram({"-reloadcfg"}, "/", JoinServiceNamespace);
        EXPECT_EQ(status, want) << output;
        EXPECT_NE(output.find(says), std::string::npos) << output;
    };

    std::string lf = ReadBytes(s.conf);
    for (size_t at = lf.find("\r\n"); at != std::string::npos; at = lf.find("\r\n", at)) lf.erase(at, 1);
    InstallTree::WriteText(s.conf, lf);
    reload();
    console.LogIn("root");
    ASSERT_EQ(console.Save("root", R"({"designated":true})").status, "HTTP/1.1 200 Ok");
    const HttpAnswer same = console.Commit("root");
    EXPECT_EQ(same.status, kActive) << same.body;

    ASSERT_EQ(console.Save("root", R"({"ip_address":"127.0.0.9"})").status, "HTTP/1.1 200 Ok");
    const std::string edited = ReadBytes(s.conf) + "<UNCLOSED>\nkey value\n";
    InstallTree::WriteText(s.conf, edited);
    // Without the commits' backup file, which a failed main file would
    // bring in force.
    fs::remove(s.conf.string() + "~");
    reload(1, "section opened at line");
    const HttpAnswer refused = console.Commit("root");
    EXPECT_EQ(refused.status, kNotApplied) << refused.body;
    EXPECT_NE(refused.body.find("changed since this session read it (UNCLOSED added; UNCLOSED/key added)"),
              std::string::npos)
        << refused.body;
    EXPECT_TRUE(ReadBytes(s.conf) == edited) << "the hand edit was undone";
    const HttpAnswer wccp = console.Get("root", "/api/config/wccp");
    EXPECT_EQ(wccp.status, "HTTP/1.1 200 Ok") << wccp.body;
    EXPECT_NE(wccp.body.find(R"("designated":true,"ip_address":"")"), std::string::npos) << wccp.body;
    const HttpAnswer again = console.Commit("root");
    EXPECT_EQ(again.status, kNotApplied) << again.body;
    EXPECT_NE(again.body.find("section <UNCLOSED> is never closed"), std::string::npos) << again.body;
    EXPECT_TRUE(ReadBytes(s.conf) == edited) << "the console replaced the file";
}

// A download shows its secrets masked, and so does the text its base line
// names: a secret changed by hand (and reloaded) since the download is not
// put back by an upload of that download, whether the session that made
// it sends it (its own text still holds the old secret) or another session
// that read the text before the change: refused once naming the change, or
// stored with the secret now in force.
TEST_F(ConsoleTwoWritersProgram, AnUploadWithItsBaseLineNeverPutsBackASecretChangedSince) {
    g_namespaceOf = s.child.pid;
    const auto changeSecret = [&](const std::string& from, const std::string& to) {
        std::string text = ReadBytes(s.conf);
        const size_t at = text.find("ANONYMOUS_PASSWORD " + from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at + strlen("ANONYMOUS_PASSWORD "), from.size(), to);
        InstallTree::WriteText(s.conf, text);
        const auto [status, output] = RunProgram({"-reloadcfg"}, "/", JoinServiceNamespace);
        ASSERT_EQ(status, 0) << output;
    };
    const auto edit = [](std::string text, const char* comment) {
        const size_t base = text.rfind("# download base ");
        text.insert(base == std::string::npos ? text.size() : base, comment);
        return text;
    };
    Console console = NewConsole();
    console.LogIn("root");
    console.LogIn("admin2");
    const HttpAnswer download = console.Download("root");
    ASSERT_EQ(download.status, "HTTP/1.1 200 Ok") << download.head;
    ASSERT_NE(download.body.find("ANONYMOUS_PASSWORD ********"), std::string::npos);
    ASSERT_NE(download.body.find("# download base "), std::string::npos);

    // The session that downloaded it uploads it after the change.
    ASSERT_NO_FATAL_FAILURE(changeSecret("anonymous@example.com", "second@example.com"));
    const HttpAnswer own = console.Upload("root", edit(download.body, "# root's edit\r\n"));
    EXPECT_EQ(own.status, kNotApplied) << own.head << own.body;
    EXPECT_NE(ReadBytes(s.conf).find("ANONYMOUS_PASSWORD second@example.com"), std::string::npos)
        << "the upload put back the secret it was downloaded with";
    // Sent again, it goes in, with the secret in force now.
    const HttpAnswer again = console.Upload("root", edit(download.body, "# root's edit\r\n"));
    EXPECT_EQ(again.status, "HTTP/1.1 200 Ok") << again.head << again.body;
    EXPECT_NE(ReadBytes(s.conf).find("ANONYMOUS_PASSWORD second@example.com"), std::string::npos);
    EXPECT_NE(ReadBytes(s.conf).find("# root's edit"), std::string::npos);

    // Another session, which took the write lock and read the text before
    // the next change, uploads root's download of the text now in force.
    const HttpAnswer current = console.Download("root");
    ASSERT_EQ(console.LogOut("root").status, "HTTP/1.1 200 Ok");
    ASSERT_EQ(console.Get("admin2", "/api/config/wccp").status, "HTTP/1.1 200 Ok");
    ASSERT_NO_FATAL_FAILURE(changeSecret("second@example.com", "third@example.com"));
    const HttpAnswer other = console.Upload("admin2", edit(current.body, "# admin2's edit\r\n"));
    EXPECT_TRUE(other.status == kNotApplied || other.status == "HTTP/1.1 200 Ok") << other.head << other.body;
    EXPECT_NE(ReadBytes(s.conf).find("ANONYMOUS_PASSWORD third@example.com"), std::string::npos)
        << "another session's upload put back the secret of the text it read";
}

// A key set twice in an upload: the service would use the first line and
// drop the other without a word, so the upload is refused naming both
// lines, and the file and the running settings stay.
// The lines of a text with CR LF line ends; a secret's value (which a
// download masks) as the mask.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        for (const char* key : {"ANONYMOUS_PASSWORD ", "AUTH_PASS ", "authldapbindpassword "}) {
            const size_t at = line.find(key);
            if (at != std::string::npos && line.find_first_not_of(" \t") == at && line.size() > at + strlen(key))
                line = line.substr(0, at + strlen(key)) + "********";
        }
        lines.push_back(line);
        start = end + 2;
    }
    return lines;
}

// A download ends with the line of the text it was made from, a comment to
// the loader: an upload of the file in a later session, after another
// administrator's commit, is refused once, naming what it would change;
// the same file sent again replaces the current text. The line never
// reaches the file, and every other line keeps its number.
TEST_F(ConsoleTwoWritersProgram, ADownloadOfAnEarlierSessionIsTiedToTheTextItWasMadeFrom) {
    Console console = NewConsole();
    console.LogIn("root");
    const HttpAnswer download = console.Download("root");
    ASSERT_EQ(download.status, "HTTP/1.1 200 Ok") << download.head;
    std::vector<std::string> lines = LinesOf(download.body);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("# download base ", 0), 0u) << lines.back();
    lines.pop_back();
    EXPECT_EQ(lines, LinesOf(ReadBytes(s.conf))) << "the download is not the file with one line added at its end";
    ASSERT_EQ(console.LogOut("root").status, "HTTP/1.1 200 Ok");

    // admin2 commits a change; root, in a new session, uploads its edited
    // download of before.
    console.LogIn("admin2");
    ASSERT_NO_FATAL_FAILURE(CommitAndLeave(console, "admin2", R"({"designated":true})"));
    console.LogIn("root");
    std::string edited = download.body;
    const size_t base = edited.rfind("# download base ");
    edited.insert(base == std::string::npos ? edited.size() : base, "# edited by root\r\n");
    const HttpAnswer once = console.Upload("root", edited);
    EXPECT_EQ(once.status, kNotApplied) << once.head << once.body;
    EXPECT_NE(once.body.find("The configuration was changed since this file was downloaded (the upload would change "
                             "WCCP/designated changed): the upload was not applied"),
              std::string::npos)
        << once.body;
    EXPECT_NE(ReadBytes(s.conf).find("designated yes"), std::string::npos) << "admin2's change was undone unseen";
    EXPECT_EQ(ReadBytes(s.conf).find("# edited by root"), std::string::npos);

    // Sent again, it goes in as it was written, without its base line.
    const HttpAnswer again = console.Upload("root", edited);
    EXPECT_EQ(again.status, "HTTP/1.1 200 Ok") << again.head << again.body;
    const std::string stored = ReadBytes(s.conf);
    EXPECT_NE(stored.find("# edited by root"), std::string::npos);
    EXPECT_NE(stored.find("designated no"), std::string::npos);
    EXPECT_EQ(stored.find("# download base"), std::string::npos) << "the base line was stored";

    // A base line with lines after it becomes an empty line: those lines
    // keep their numbers. Two downloads' base lines pasted together are
    // refused.
    const HttpAnswer fresh = console.Download("root");
    const std::string appended = fresh.body + "# after the base line\r\n";
    const HttpAnswer after = console.Upload("root", appended);
    EXPECT_EQ(after.status, "HTTP/1.1 200 Ok") << after.head << after.body;
    std::vector<std::string> sent = LinesOf(appended);
    sent[sent.size() - 2].clear();
    EXPECT_EQ(LinesOf(ReadBytes(s.conf)), sent);
    const std::string before = ReadBytes(s.conf);
    const HttpAnswer pasted = console.Upload("root", console.Download("root").body + download.body);
    EXPECT_EQ(pasted.status, kNotApplied) << pasted.head << pasted.body;
    EXPECT_NE(pasted.body.find("base lines of two different downloads"), std::string::npos) << pasted.body;
    EXPECT_TRUE(ReadBytes(s.conf) == before) << "the file changed";
}

TEST_F(ConsoleTwoWritersProgram, AnUploadThatSetsAKeyTwiceIsRefusedNamingBothLines) {
    Console console = NewConsole();
    console.LogIn("root");
    const HttpAnswer download = console.Download("root");
    std::string twice = download.body;
    const std::string kept = "\tdesignated no\r\n";
    const size_t at = twice.find(kept);
    ASSERT_NE(at, std::string::npos);
    twice.insert(at + kept.size(), "\tdesignated yes\r\n");
    const size_t line = static_cast<size_t>(std::count(twice.begin(), twice.begin() + at, '\n')) + 1;
    const std::string before = ReadBytes(s.conf);
    const HttpAnswer refused = console.Upload("root", twice);
    EXPECT_EQ(refused.status, kNotApplied) << refused.body;
    EXPECT_NE(refused.body.find("line " + std::to_string(line + 1) + ": WCCP/designated is set again (line " +
                                std::to_string(line) + " sets it first"),
              std::string::npos)
        << refused.body;
    EXPECT_TRUE(ReadBytes(s.conf) == before) << "the file changed";
    EXPECT_NE(console.Get("root", "/api/config/wccp").body.find(R"("designated":false)"), std::string::npos);
}

}  // namespace
