// The mail gateway base: protocol lines, the held message sent with
// dot-stuffing as bytes, connecting to the server, single items that the
// rules block, and infected bodies stored for a later rescan with the link
// in the warning.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <thread>

#include "smtp/ScannerCoreHarness.h"
#include "mailproxy/gateway/MailGW.h"
#include "net/SocketTestUtil.h"
#include "core/winport/TemporaryBeside.h"
#include "service/listen/AcceptedSession.h"

namespace {

using namespace mailtest;

// Reads count bytes from socket (or what arrives until the peer closes).
std::string ReceiveBytes(FNetwork& socket, size_t count) {
    std::string got;
    char buffer[65536];
    while (got.size() < count) {
        FX_MediaError error;
        const i32 n = socket.Recv(buffer, sizeof buffer, &error);
        // A close or an error ends the loop early, so the caller gets a short string and its
        // comparison fails. Bytes beyond count that arrive in the same read are kept, which lets
        // an exact comparison notice surplus output.
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Each test has one session over a connected socket pair, and its gateways are all built on that
// session. The gateways are locals of the test body, so they are gone before TearDown deletes the
// session they were given.
class MailGWTest : public ScannerCoreTest {
protected:
    void SetUp() override {
        ScannerCoreTest::SetUp();
        auto* holder = new AcceptedSession;
        nettest::ConnectPair(client, holder->socket);
        session = new MailGW::connection(holder, "pop3");
        session->info.SetClientFromSocket(holder->socket);
    }
    void TearDown() override {
        delete session;
        ScannerCoreTest::TearDown();
    }

    // A gateway with its mail buffer on a temporary file holding text.
    std::unique_ptr<MailGW> Gateway(const std::string& text) {
        auto gw = std::make_unique<MailGW>(session, kMailProtoPop3);
        // A fatal ASSERT is not possible here, because it needs a function that returns void.
        EXPECT_TRUE(gw->mailBuffer.CreateNumbered((dir + "/tmp/").c_str(), "tmp", CMyStreamHandle::kDeleteOnClose));
        gw->mailBuffer.Write(text.data(), static_cast<u32>(text.size()));
        gw->mailBuffer.Flush();
        // The settings are selected while the gateway is made, so a test with its own rules calls
        // Configure before Gateway.
        gw->SelectScanSettings();
        return gw;
    }

    // The decoded text body of the held message.
    std::string BufferBody(MailGW& gw) {
        WriteFile(dir + "/tmp/held.eml", BufferText(gw));
        return PythonText(dir + "/tmp/held.eml");
    }

    std::string BufferText(MailGW& gw) {
        const u64 size = gw.mailBuffer.GetSize();
        std::string text(size, '\0');
        // Gateway leaves the position behind the text it wrote, so the read has to go back to the
        // start first.
        gw.mailBuffer.Seek(0, 0);
        if (size > 0) gw.mailBuffer.Read(text.data(), static_cast<u32>(size));
        return text;
    }

    FNetwork client;
    MailGW::connection* session = nullptr;
};

TEST_F(MailGWTest, SendsTheBufferAsBytesWithDotStuffing) {
    // The case built from this line sends 80009 bytes with the end mark, more than one 65536-byte
    // read can return, so ReceiveBytes has to loop. Sending ends before reading starts on the same
    // thread, so a case must fit in the socket buffers.
    const std::string longLine(40000, 'L');
    struct Case {
        std::string held;
        // Only a dot at the start of a line is doubled, and a bare CR does not start a line. Text
        // without a final LF gets just what is missing: "no end" gains CR LF, while "ends in cr\r"
        // gains only the LF.
        std::string sent;
    } cases[] = {
        {".x\r\n.\r\nplain\r\n", "..x\r\n..\r\nplain\r\n"},
        {"a.b\r\n..c\r\n", "a.b\r\n...c\r\n"},
        {"bare\rCR stays\r\n", "bare\rCR stays\r\n"},
        // Bare LF line ends go as they came: a clean message byte for byte.
        {"lf\n.only\n", "lf\n..only\n"},
        {"no end", "no end\r\n"},
        {"ends in cr\r", "ends in cr\r\n"},
        {longLine + "\r\n." + longLine + "\r\n", longLine + "\r\n.." + longLine + "\r\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        FNetwork server;
        FNetwork peer;
        nettest::ConnectPair(server, peer);
        auto gw = Gateway(c.held);
        gw->SendMailBuffer(server);
        WriteMailLine(server, ".");
        // The extra 3 bytes are the "." line with its CR LF, written by WriteMailLine and not by
        // SendMailBuffer. For the empty mail they are all that arrives.
        const std::string got = ReceiveBytes(peer, c.sent.size() + 3);
        EXPECT_EQ(got, c.sent + ".\r\n") << "held: " << c.held.substr(0, 40);
    }
}

TEST_F(MailGWTest, ProtocolLinesOfEveryLength) {
    FNetwork server;
    FNetwork peer;
    nettest::ConnectPair(server, peer);
    // One connection carries all the lengths in turn, so each line is read out whole before the
    // next is written. Length 0 must still give a bare CR LF.
    for (size_t length : {0u, 1u, 2045u, 2046u, 9000u}) {
        const std::string text(length, 'p');
        WriteMailLine(server, text.c_str());
        EXPECT_EQ(ReceiveBytes(peer, length + 2), text + "\r\n") << length;
    }
    const char* kinds[] = {"????", "pop3", "imap", "nntp", "smtp", "????"};
    for (u32 kind = 2; kind <= 7; kind++) {
        MailGW gw(session, kind);
        EXPECT_STREQ(gw.GetProtocolName(), kinds[kind - 2]) << kind;
    }
}

TEST_F(MailGWTest, ConnectsToTheConfiguredServer) {
    FNetwork listener;
    nettest::ListenLoopback(listener);
    auto gw = Gateway("");
    gw->request.host.AssignCStr("127.0.0.1");
    gw->request.port = listener.GetLocal().GetPort();
    // This can succeed before Accept is called, since the system completes a TCP connection to a
    // listening socket by itself.
    ASSERT_TRUE(gw->ConnectToServer());
    FNetwork accepted;
    listener.Accept(accepted, 10000);
    const std::string description = gw->DescribeConnection().CStr();
    // The client's port is picked by the system and can only be matched as digits, while the
    // server's port is known and compared exactly.
    EXPECT_TRUE(std::regex_match(description, std::regex(R"RE(pop3 connection from 127\.0\.0\.1:\d+ to 127\.0\.0\.1:)RE" +
                                                         std::to_string(gw->request.port) + " \\(non-transparent\\)")))
        << description;
    EXPECT_NE(MailLog().find(description), std::string::npos);

    // Nobody listening: false, no exception.
    auto refused = Gateway("");
    refused->request.host.AssignCStr("127.0.0.1");
    refused->request.port = nettest::UnusedPort();
    EXPECT_FALSE(refused->ConnectToServer());
}

TEST_F(MailGWTest, SingleItemBlockedByTheRulesLeavesAnEmptyBuffer) {
    Configure("<attachmentfilter>\nenable yes\nlistblack *.exe\n</attachmentfilter>\n");
    auto gw = Gateway("MZ....");
    // scan_file returns true for the blocked item as well as for the clean one below, so only the
    // buffer tells the two outcomes apart.
    EXPECT_TRUE(gw->scan_file("tool.exe"));
    EXPECT_EQ(BufferText(*gw), "");
    auto clean = Gateway("just text");
    EXPECT_TRUE(clean->scan_file("notes.txt"));
    EXPECT_EQ(BufferText(*clean), "just text");
    EXPECT_NE(MailLog().find("MailGW::scan_file : Attachments:[match=BL(*.exe),drop-attachment=\"tool.exe\"]"),
              std::string::npos)
        << MailLog();
}

TEST_F(MailGWTest, InfectedBodyStoredWithItsLinkInTheWarning) {
    Configure("<virusfilter>\nenable yes\ninsertwarning yes\n<quarantine_store>\npath " + dir +
              "/store/%TINYID%/%ID%.bin\nurl http://gw.example.test/rescan?id=%id%&x=1\n</quarantine_store>\n"
              "</virusfilter>\n");
    const std::string mail = MultipartMail("store me", {{"eicar.com", enginetree::kEicar}});
    auto gw = Gateway(mail);
    gw->envelope.recipients.AddTail("bob@example.test");
    ASSERT_TRUE(gw->scan_mail(0));
    EXPECT_EQ(BufferText(*gw).find("EICAR-STANDARD"), std::string::npos);
    // The match results point into this string, so it must stay alive as long as m is used.
    const std::string relayed = BufferBody(*gw);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(relayed, m, std::regex(R"RE(rescan\?id=([0-9a-f]{32})&x=1)RE"))) << relayed;
    const std::string id = m[1];
    // %TINYID% becomes the first three digits of the ID: an ID starting with 4fa is stored as
    // store/4fa/4fa....bin. The url above spells the placeholder %id%, so its case does not matter
    // there.
    const std::string stored = dir + "/store/" + id.substr(0, 3) + "/" + id + ".bin";
    const std::string content = ReadFile(stored);
    const size_t headerEnd = content.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos) << stored;
    EXPECT_EQ(content.substr(headerEnd + 4), enginetree::kEicar);
    // The cut keeps the CR LF of the last header line, so a search for a whole line also finds the
    // last one.
    const std::string header = content.substr(0, headerEnd + 2);
    EXPECT_NE(header.find("Content-length: " + std::to_string(strlen(enginetree::kEicar)) + "\r\n"), std::string::npos);
    // The format '%s' adds no newline and leaves percent signs and backslashes in the body alone;
    // the single quotes keep the shell from expanding its dollar sign. The digest is the first 32
    // characters of the output.
    const std::string md5 = vxtest::RunCapture("printf '%s' '" + std::string(enginetree::kEicar) + "' | md5sum");
    EXPECT_NE(header.find("md5sum: " + md5.substr(0, 32) + "\r\n"), std::string::npos) << header;
    EXPECT_NE(header.find("Filename: eicar.com\r\nTo: bob@example.test\r\nFrom: Alice <alice@example.test>\r\n"
                          "Subject: store me\r\nsource: 127.0.0.1:"),
              std::string::npos)
        << header;
    EXPECT_NE(header.find("Hostname: gw.example.test\r\n"), std::string::npos) << header;

    // A second store of the same body gets a new ID.
    auto again = Gateway(mail);
    ASSERT_TRUE(again->scan_mail(0));
    std::smatch m2;
    const std::string relayed2 = BufferBody(*again);
    ASSERT_TRUE(std::regex_search(relayed2, m2, std::regex(R"RE(rescan\?id=([0-9a-f]{32}))RE")));
    EXPECT_NE(std::string(m2[1]), id);

    // A path that stays the same for every ID: the first store creates it,
    // the next one never overwrites it and shows no link.
    Configure("<virusfilter>\nenable yes\n<quarantine_store>\npath " + dir +
              "/one%file\nurl http://gw.example.test/r?%ID%\n</quarantine_store>\n</virusfilter>\n");
    auto first = Gateway(mail);
    ASSERT_TRUE(first->scan_mail(0));
    EXPECT_NE(BufferBody(*first).find("http://gw.example.test/r?"), std::string::npos);
    const std::string kept = ReadFile(dir + "/one%file");
    EXPECT_NE(kept.find("Filename: eicar.com\r\n"), std::string::npos);
    // The body is the same as before but the attachment's name differs, so an overwrite would show
    // in the Filename line of the kept file.
    auto second = Gateway(MultipartMail("second", {{"other.com", enginetree::kEicar}}));
    ASSERT_TRUE(second->scan_mail(0));
    EXPECT_EQ(BufferBody(*second).find("http://gw.example.test/r?"), std::string::npos);
    EXPECT_EQ(ReadFile(dir + "/one%file"), kept);

    // A url without '%': nothing is stored, no link shown.
    Configure("<virusfilter>\nenable yes\n<quarantine_store>\npath " + dir +
              "/other/%ID%\nurl http://gw.example.test/fixed\n</quarantine_store>\n</virusfilter>\n");
    auto fixed = Gateway(mail);
    ASSERT_TRUE(fixed->scan_mail(0));
    EXPECT_EQ(BufferText(*fixed).find("Request new scan"), std::string::npos);
    // Not even the directory of the path may be created.
    EXPECT_FALSE(std::filesystem::exists(dir + "/other"));
}

// A process killed while it stores an infected mail leaves nothing under a
// stored mail's name but whole files: the cut write is a temporary file in
// the store's root, which the sweep of the next process removes.
TEST_F(MailGWTest, AKilledStoreLeavesNoPartOfAMailUnderItsName) {
    Configure("<virusfilter>\nenable yes\n<quarantine_store>\npath " + dir +
              "/store/%TINYID%/%ID%.bin\nurl http://gw.example.test/rescan?id=%ID%\n</quarantine_store>\n"
              "</virusfilter>\n");
    // A body large enough that its copy takes a while.
    std::string big(48 << 20, 'x');
    // One letter per 4096-byte block, cycling through the alphabet: offset 0 gets 'a', 4096 gets
    // 'b', and block 26 starts again at 'a'. A lost or shifted block then shows in the comparison,
    // which plain filler would hide.
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
    WriteFile(dir + "/tmp/big.bin", big);
    auto gw = Gateway("held");
    const std::string store = dir + "/store";
    // The parent lists this directory while the child may not have written anything yet, and the
    // iterator throws if the directory does not exist.
    std::filesystem::create_directories(store);
    auto entries = [&] {
        std::vector<std::filesystem::path> found;
        for (const auto& e : std::filesystem::recursive_directory_iterator(store))
            if (e.is_regular_file()) found.push_back(e.path());
        return found;
    };
    // Kill points: as soon as a file appears, and once it holds half the body.
    for (u64 point : {u64{0}, u64{24} << 20}) {
        SCOPED_TRACE(point);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CMyStreamHandle body(INVALID_HANDLE_VALUE, 0);
            if (!body.OpenSequentialRead((dir + "/tmp/big.bin").c_str())) _exit(2);
            FString_G link;
            ScanResult result;
            MailGW::StoreInfectedMail(gw.get(), link, &body, "big.bin", result);
            // _exit ends the child without running destructors, exit handlers or the rest of the
            // test in the forked copy.
            _exit(0);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        auto reached = [&] {
            for (const auto& path : entries()) {
                std::error_code ec;
                // The child may rename or remove a file between the listing and this call.
                // file_size then returns the largest possible value, which would pass the
                // comparison, so the error code has to be checked too.
                if (std::filesystem::file_size(path, ec) >= point && !ec) return true;
            }
            return false;
        };
        while (!reached() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        // If the child has already finished, it stays a zombie until waitpid, so its process
        // number cannot belong to another process yet. After waitpid nothing writes to the store
        // any more and the listing is stable.
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        static const std::regex stored("[0-9a-f]{32}\\.bin");
        static const std::regex temporary("infected\\.store\\.[0-9a-f]{16}");
        for (const auto& path : entries()) {
            const std::string name = path.filename().string();
            if (std::regex_match(name, stored)) {
                const std::string content = ReadFile(path.string());
                const size_t headerEnd = content.find("\r\n\r\n");
                // The name alone proves nothing: the body after the blank line must equal all 48
                // MiB, so a cut copy under a final name fails here.
                EXPECT_TRUE(headerEnd != std::string::npos && content.compare(headerEnd + 4, std::string::npos, big) == 0)
                    << name << " holds " << content.size() << " bytes";
            } else {
                // A temporary file is accepted only directly in the store's root, not in one of
                // the short ID directories.
                EXPECT_TRUE(std::regex_match(name, temporary) && path.parent_path() == store) << path;
            }
        }
        // What the sweep of a later process finds.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // The path given is the common front part of the temporary names, to which each adds a dot
        // and 16 hex digits. Afterwards only files with a final name may remain.
        EXPECT_TRUE(RemoveTemporariesBeside((store + "/infected.store").c_str(), &now));
        for (const auto& path : entries()) EXPECT_TRUE(std::regex_match(path.filename().string(), stored)) << path;
    }
}

}  // namespace
