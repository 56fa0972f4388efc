// A session never writes a text older than the service's: a commit based on
// a text that another commit changed since is refused with what changed,
// and the session takes the current text; a session that takes the write
// lock without changes of its own reads the current text; a commit names
// its base, and the service's refusal for it is told as the change it
// found. A refused upload leaves the session's text as it was. Against a
// scripted remote manager.

#include <thread>

#include "InfoNodesFixture.h"
#include "codecs/digest/CMsgDigest.h"
#include "webapi/server/ConfigTextDiff.h"

namespace {

using infotest::InfoNodes;

std::vector<std::string> SessionLines(WebApi::Session& session) {
    std::vector<std::string> lines;
    for (const CMyStringListT::Node* n = session.ConfigText().head; n != nullptr; n = n->next) lines.push_back(n->Text());
    return lines;
}

// The service's lines with one line inserted after the first that equals
// after.
std::vector<std::string> WithLine(std::vector<std::string> lines, const std::string& after, const std::string& line) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != after) continue;
        lines.insert(lines.begin() + static_cast<long>(i) + 1, line);
        return lines;
    }
    ADD_FAILURE() << "no line " << after;
    return lines;
}

size_t Count(const std::vector<std::string>& requests, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& r : requests) n += r.rfind(prefix, 0) == 0;
    return n;
}

TEST_F(InfoNodes, ACommitBasedOnAnOlderTextIsRefusedWithWhatChanged) {
    peer.OnUpload("WRITE CONFIG", "333 send it\r\n", "231 Configuration fully active");
    Login();
    // The session's own unsaved change.
    session->ConfigText().AddTail("# admin's note");
    ASSERT_TRUE(session->HasUnsavedChanges());

    // Meanwhile another administrator committed a listener.
    const std::vector<std::string> current = WithLine(serviceLines, "<HTTP_PROXY>", "\tlisten 127.0.0.1:8082");
    peer.On("READ CONFIG", ScriptedRemoteManager::Block("332 tree follows", current, "231 done"));
    const std::string refused = Post("info/config/commit", "");
    EXPECT_NE(refused.find(R"({"msg":"ConfigurationNotApplied","params":["The configuration was changed since this )"
                           R"(session read it (HTTP_PROXY/listen added): the changes of this session were not applied, )"
                           R"(the current configuration is shown"]})"),
              std::string::npos)
        << refused;
    EXPECT_EQ(Count(peer.Requests(), "WRITE CONFIG"), 0u) << "the old text was sent";
    EXPECT_TRUE(SessionLines(*session) == current) << "the session does not hold the current text";
    EXPECT_FALSE(session->HasUnsavedChanges());

    // Based on the current text, the commit goes out.
    session->ConfigText().AddTail("# admin's note");
    EXPECT_EQ(Post("info/config/commit", ""), "ConfigurationActive");
    std::vector<std::string> sent = current;
    sent.push_back("# admin's note");
    EXPECT_TRUE(peer.LastUpload() == sent);
    EXPECT_FALSE(session->HasUnsavedChanges());
}

TEST_F(InfoNodes, TakingTheWriteLockReadsTheHoldersCommitUnlessTheSessionHasChanges) {
    const std::vector<std::string> current = WithLine(serviceLines, "<HTTP_PROXY>", "\tlisten 127.0.0.1:8082");
    for (bool ownChanges : {false, true}) {
        peer.On("LOGIN", "200 write_locked root 127.0.0.1\r\n");
        peer.On("READ CONFIG", ScriptedRemoteManager::Block("332 tree follows", serviceLines, "231 done"));
        Login();
        if (ownChanges) session->ConfigText().AddTail("# admin's note");
        const std::vector<std::string> before = SessionLines(*session);
        // The holder committed and left: the next login takes the lock.
        peer.On("READ CONFIG", ScriptedRemoteManager::Block("332 tree follows", current, "231 done"));
        peer.On("LOGIN", "200 write\r\n");
        FString_G reason;
        EXPECT_TRUE(session->TakeWriteLock(reason)) << reason.CStr();
        if (ownChanges)
            EXPECT_TRUE(SessionLines(*session) == before) << "the session's own changes went";
        else
            EXPECT_TRUE(SessionLines(*session) == current) << "the session still shows the old text";
        WebApi::SetCurrentSession(nullptr);
        session.reset();
    }
}

TEST_F(InfoNodes, ARefusedUploadLeavesTheSessionsText) {
    peer.OnUpload("WRITE CONFIG", "333 send it\r\n",
                  "530 Configuration not applied: line 1: closing line </SERVICES> without an open section");
    Login();
    const std::vector<std::string> before = SessionLines(*session);
    EXPECT_EQ(Post("info/config", "</SERVICES>\n", "text/plain"),
              R"({"msg":"ConfigurationNotApplied","params":["line 1: closing line </SERVICES> without an open section"]})");
    EXPECT_TRUE(SessionLines(*session) == before);
    // Binary data never reaches the service: a NUL would cut its line.
    const std::string picture("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    EXPECT_EQ(Post("info/config", picture, "text/plain"),
              R"({"msg":"ConfigurationNotApplied","params":["line 3 holds a NUL byte: binary data, not a configuration text"]})");
    EXPECT_EQ(Count(peer.Requests(), "WRITE CONFIG"), 1u);
    EXPECT_TRUE(SessionLines(*session) == before);
}

TEST_F(InfoNodes, ACommitTheServiceRefusesForItsBaseTakesTheCurrentText) {
    Login();
    session->ConfigText().AddTail("# admin's note");
    // The service compares the base under its lock and finds the file
    // changed (a hand edit after the session's own check).
    peer.OnHeld("WRITE CONFIG", "530 Configuration not applied: The configuration was changed since it was read\r\n");
    const std::vector<std::string> current = WithLine(serviceLines, "<HTTP_PROXY>", "\tlisten 127.0.0.1:8082");
    bool held = false;
    std::thread edit([&] {
        held = peer.WaitHeld(60000);
        peer.On("READ CONFIG", ScriptedRemoteManager::Block("332 tree follows", current, "231 done"));
        peer.ReleaseHolds();
    });
    const std::string refused = Post("info/config/commit", "");
    edit.join();
    ASSERT_TRUE(held);
    EXPECT_NE(refused.find("The configuration was changed since this session read it (HTTP_PROXY/listen added)"),
              std::string::npos)
        << refused;
    EXPECT_TRUE(SessionLines(*session) == current) << "the session does not hold the current text";
    // The base it named: SHA-256 of the lines it read, each with a line feed.
    std::string joined;
    for (const std::string& line : serviceLines) joined += line + "\n";
    char hex[CMsgDigest::kMaxHexSize];
    DigestStringToHex(joined.c_str(), hex, CMsgDigest::kSha256);
    EXPECT_TRUE(peer.Received(std::string("WRITE CONFIG ") + hex));
}

TEST_F(InfoNodes, ACommitWhoseLoadOutlastsTheUsualAnswerTimeIsReportedAsTheServiceAnswers) {
    Login();
    session->ConfigText().AddTail("# admin's note");
    // The service's reload waits for its modules for up to a minute: its
    // answer after more than the usual answer time (30 s, here shortened to
    // one second) is still the answer, never "link lost" for a text that
    // went in force.
    session->Client().SetAnswerTimeout(1000);
    peer.OnUploadHeld("WRITE CONFIG", "333 send it\r\n", "231 Configuration fully active");
    bool held = false;
    std::thread slowLoad([&] {
        held = peer.WaitHeld(60000);
        std::this_thread::sleep_for(std::chrono::seconds(4));
        peer.ReleaseHolds();
    });
    const std::string answer = Post("info/config/commit", "");
    slowLoad.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(answer.find("ConfigurationNotApplied"), std::string::npos) << answer;
    EXPECT_NE(answer.find("ConfigurationActive"), std::string::npos) << answer;
}

TEST(ConfigTextDiff, NamesTheSettingsThatDiffer) {
    auto lines = [](std::initializer_list<const char*> texts) {
        auto* list = new CMyStringListT;
        for (const char* t : texts) list->AddTail(t);
        return std::unique_ptr<CMyStringListT>(list);
    };
    struct Case {
        const char* name;
        std::unique_ptr<CMyStringListT> before, after;
        u32 count;
        const char* text;
    };
    Case cases[] = {
        {"same settings, other comments, blanks and order",
         lines({"<A>", "\tx 1", "\ty 2", "</A>"}), lines({"# note", "<A>", "y   2", "", "x 1", "</A>"}), 0, ""},
        {"a value changed, a key added and one removed",
         lines({"<A>", "x 1", "y 2", "</A>"}), lines({"<A>", "x 3", "z 4", "</A>"}), 3,
         "A/x changed; A/y removed; A/z added"},
        {"a list entry with slashes in quotes",
         lines({"<L>", "\"http://a.example/\"", "</L>"}),
         lines({"<L>", "\"http://a.example/\"", "\"http://b.example/\"", "</L>"}), 1, "L/http://b.example/ added"},
        {"an empty section added", lines({"<A>", "</A>"}), lines({"<A>", "<B>", "</B>", "</A>"}), 1, "A/B added"},
        {"names compare without case", lines({"<A>", "Key 1", "</A>"}), lines({"<a>", "key 1", "</a>"}), 0, ""},
        // The settings the tree reads are the same; the closing line is not.
        {"a closing line misspelt", lines({"# c", "<SERVICES>", "http yes", "</SERVICES>"}),
         lines({"# c", "<SERVICES>", "http yes", "\t</SERVICE>"}), 1, "line 4 is now </SERVICE> (was </SERVICES>)"},
        {"many changes are counted", lines({"<A>", "</A>"}),
         lines({"<A>", "a 1", "b 1", "c 1", "d 1", "e 1", "f 1", "g 1", "h 1", "i 1", "j 1", "</A>"}), 10,
         "A/a added; A/b added; A/c added; A/d added; A/e added; A/f added; A/g added; A/h added and 2 more"},
    };
    for (Case& c : cases) {
        FString_G text;
        EXPECT_EQ(WebApi::DescribeConfigChanges(*c.before, *c.after, text), c.count) << c.name;
        EXPECT_STREQ(text.CStr(), c.text) << c.name;
    }
}

}  // namespace
