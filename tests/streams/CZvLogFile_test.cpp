/*
 * Runs CZvLogFile against real files, sockets, threads and a second process, and checks the bytes
 * that come out. One Print call can feed the log file, a UDP packet, a syslog datagram and a queue
 * for a TCP receiver; some tests take one of these alone, others check that trouble with one does
 * not harm the file. LogFixture gives a log its own directory and a fixed clock, and Stamp builds
 * the expected time from the same g_logNow. The time therefore has to be set before a log writes
 * or a line is compared.
 */
#include "streams/log/CZvLogFile.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "core/FileTestSupport.h"
#include "core/strings/FString.h"
#include "net/UdpReceiver.h"
#include "streams/config/CCfgTree.h"
#include "streams/log/RemoteLogPacket.h"

namespace {

constexpr u32 kAllTypes = 0xffffffffu;

// A log under a fresh directory, on the test clock.
struct LogFixture {
    CTestDir dir;
    // Members are built in this order and destroyed in reverse: path needs dir, and log goes away
    // while dir still exists.
    std::string path = dir / "vx.log";
    CZvLogFile log;
    LogFixture() {
        // The clock is shared by all fixtures, so a new one sets it to the same moment again.
        SetLogNow(2024, 3, 5, 10, 11, 12, 7);
        log.SetClock(TestLogClock);
    }
    void Setup(u32 types, u32 flags, const char* udp = nullptr, const char* tcp = nullptr,
               const char* syslogHost = nullptr, u32 facility = 1) {
        // The limit of 1 MiB is far above what the tests using this helper write, so trimming does
        // not disturb them. The last two values are the send time-out and the retry pause for TCP,
        // in milliseconds.
        log.Setup(types, flags, path.c_str(), 1 << 20, nullptr, syslogHost, facility, udp, tcp, 2000, 10000);
    }
};

// Gives [05.03.2024 10:11:12], or [05.03.2024 10:11:12.007] with milliseconds. No blank follows
// the bracket, because a type tag is attached directly; callers without tags add the blank
// themselves.
std::string Stamp(bool msec) {
    char buf[64];
    const SYSTEMTIME& t = g_logNow;
    if (msec)
        snprintf(buf, sizeof buf, "[%.2d.%.2d.%.4d %.2d:%.2d:%.2d.%.3u]", t.wDay, t.wMonth, t.wYear, t.wHour,
                 t.wMinute, t.wSecond, unsigned(t.wMilliseconds));
    else
        snprintf(buf, sizeof buf, "[%.2d.%.2d.%.4d %.2d:%.2d:%.2d]", t.wDay, t.wMonth, t.wYear, t.wHour,
                 t.wMinute, t.wSecond);
    return buf;
}

TEST(CZvLogFile, TypeMaskFiltersEntriesAndTagsNameTheFirstMatchingType) {
    {
        LogFixture f;
        f.Setup(LOGT_WARN | LOGT_ALERT, 0);
        f.log.Print(LOGT_INFO, "dropped %d", 1);
        f.log.Print(LOGT_WARN, "warned %d", 2);
        // Type 0 is not subject to the mask: the line appears although only warnings and alerts
        // are let through.
        f.log.Print(0, "always");
        EXPECT_EQ(ReadText(f.path), Stamp(false) + " warned 2\n" + Stamp(false) + " always\n");
    }
    struct Case {
        u32 type;
        const char* tag;
    };
    // Tags are padded to five characters so that the messages line up. When several types are set,
    // one tag is chosen: warn wins over sys. No type, or an unknown bit, gives five blanks.
    const Case cases[] = {
        {LOGT_ALERT, "alert"}, {LOGT_WARN, "warn "},          {LOGT_SYS, "sys  "}, {LOGT_INFO, "info "},
        {LOGT_DBG, "dbg  "},   {LOGT_WARN | LOGT_SYS, "warn "}, {0, "     "},      {0x100000, "     "},
    };
    LogFixture f;
    f.Setup(kAllTypes, LOGF_TYPES | LOGF_MSEC);
    std::string want;
    for (const Case& c : cases) {
        f.log.Print(c.type, "type %#x", c.type);
        char text[64];
        snprintf(text, sizeof text, "type %#x", c.type);
        want += Stamp(true) + c.tag + " " + text + "\n";
    }
    EXPECT_EQ(ReadText(f.path), want);
    // The size the log keeps for itself must agree with the bytes written, tags and line ends
    // included.
    EXPECT_EQ(f.log.Size(), want.size());
}

TEST(CZvLogFile, LongMessageIsCutAndControlBytesCannotForgeLines) {
    LogFixture f;
    f.Setup(kAllTypes, 0);
    const std::string longText(10000, 'x');
    f.log.Print(LOGT_INFO, "%s", longText.c_str());
    // CR and LF inside a message come out as a backslash and a letter, so one entry stays one line
    // and the text that looks like a time stamp does not start a new one. Other control bytes are
    // written as a backslash, x and two upper-case hex digits.
    f.log.Print(LOGT_INFO, "user=%s", "bob\r\n[05.03.2024 10:11:12] forged\x01\x7f\tend");
    FString s;
    s.AssignCStr("from a string");
    f.log.PrintString(LOGT_INFO, s);

    // The first message is cut to kLogMessageMax characters and still gets its line end, so the
    // next entry starts on a line of its own.
    const std::string want = Stamp(false) + " " + std::string(kLogMessageMax, 'x') + "\n" + Stamp(false) +
                             " user=bob\\r\\n[05.03.2024 10:11:12] forged\\x01\\x7F\\tend\n" + Stamp(false) +
                             " from a string\n";
    EXPECT_EQ(ReadText(f.path), want);
}

// A log written while another entry of the same thread is being put
// together (here from the clock, called between formatting and writing)
// must not share that entry's text.
CZvLogFile* g_innerLog = nullptr;
void LoggingClock(SYSTEMTIME* now) {
    TestLogClock(now);
    // The inner log runs on the plain test clock, so this call does not lead back here.
    if (g_innerLog != nullptr) g_innerLog->Print(LOGT_INFO, "inner %s", "entry with a longer text");
}

TEST(CZvLogFile, EntryWrittenWithinAnotherAndFromShortLivedThreadsStayWhole) {
    LogFixture outer;
    outer.Setup(kAllTypes, 0);
    LogFixture inner;
    inner.Setup(kAllTypes, 0);
    // The logging clock is installed after Setup, and g_innerLog is set last. The nested entry is
    // thus written only during the one Print below.
    outer.log.SetClock(LoggingClock);
    g_innerLog = &inner.log;
    outer.log.Print(LOGT_INFO, "outer %d", 1);
    // Cleared because it points to a local log, and later calls of the clock must not follow it.
    g_innerLog = nullptr;
    EXPECT_EQ(ReadText(outer.path), Stamp(false) + " outer 1\n");
    EXPECT_EQ(ReadText(inner.path), Stamp(false) + " inner entry with a longer text\n");

    // Threads that write and end: every line whole (the leak check of the
    // sanitizer build sees a thread's text that is not freed at its end).
    LogFixture many;
    many.Setup(kAllTypes, 0);
    std::string want;
    for (int round = 0; round < 4; round++) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back([&many, round, t] { many.log.Print(LOGT_INFO, "thread %d.%d", round, t); });
        // Joining in each round means that the next threads start after earlier ones have ended,
        // so storage given back by a finished thread may be used again.
        for (std::thread& thread : threads) thread.join();
    }
    const std::string text = ReadText(many.path);
    // The order of threads is not fixed, so the text is not compared as a whole. A line must begin
    // with the stamp and the 8 characters of " thread ", there must be 4 * 8 lines, and each
    // number is then looked up with its line end.
    size_t lines = 0;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1, lines++)
        EXPECT_EQ(text.compare(at, Stamp(false).size() + 8, Stamp(false) + " thread "), 0) << text.substr(at, 40);
    EXPECT_EQ(lines, 32u);
    for (int round = 0; round < 4; round++)
        for (int t = 0; t < 8; t++)
            EXPECT_NE(text.find(" thread " + std::to_string(round) + "." + std::to_string(t) + "\n"), std::string::npos);
}

// Two processes with the same log open, each past the other's opening: every
// line of both stays whole, none is written over (as the service and its
// watchdog share the global log).
TEST(CZvLogFile, TwoProcessesWritingOneLogLoseNoLine) {
    LogFixture first;
    // The limit of 1 TiB keeps trimming out of this test; a trimmed line would look like a lost
    // one.
    first.log.Setup(kAllTypes, 0, first.path.c_str(), 1ull << 40, nullptr, nullptr, 0, nullptr, nullptr, 0, 0);
    first.log.Print(LOGT_INFO, "before %d", 0);
    // The pipe holds the child back until the parent is about to write, so that the two streams of
    // lines overlap instead of following one another.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    constexpr int kLines = 2000;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Opened now, at the end as it is: an offset of its own.
        CZvLogFile second;
        second.SetClock(TestLogClock);
        second.Setup(kAllTypes, 0, first.path.c_str(), 1ull << 40, nullptr, nullptr, 0, nullptr, nullptr, 0, 0);
        char byte = 0;
        // An exit code of 2 tells a broken start signal from a crash.
        if (read(go[0], &byte, 1) != 1) _exit(2);
        for (int i = 0; i < kLines; i++) second.Print(LOGT_INFO, "child line %d", i);
        // _exit runs no destructors, so the child's copy of the fixture does not clean up the
        // directory the parent is still using.
        _exit(0);
    }
    close(go[0]);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    for (int i = 0; i < kLines; i++) first.log.Print(LOGT_INFO, "parent line %d", i);
    int status = 0;
    // The file is read only after the child has ended, when both have written everything.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string text = ReadText(first.path);
    const std::string stamp = Stamp(false) + " ";
    // Counts how often each number of each writer was seen: 0 would be a lost line, 2 a repeated
    // one.
    std::vector<int> seen[2] = {std::vector<int>(kLines), std::vector<int>(kLines)};
    size_t lines = 0;
    for (size_t at = 0; at < text.size(); lines++) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "torn last line: " << text.substr(at);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        ASSERT_EQ(line.compare(0, stamp.size(), stamp), 0) << "line " << lines << ": " << line;
        const std::string message = line.substr(stamp.size());
        int number = -1;
        // sscanf ignores whatever follows the number, so the message is built again and compared
        // in full. Without that, a line with part of another one attached would pass.
        if (sscanf(message.c_str(), "parent line %d", &number) == 1 && message == "parent line " + std::to_string(number))
            seen[0].at(static_cast<size_t>(number))++;
        else if (sscanf(message.c_str(), "child line %d", &number) == 1 && message == "child line " + std::to_string(number))
            seen[1].at(static_cast<size_t>(number))++;
        else
            ASSERT_EQ(message, "before 0") << "line " << lines;
    }
    // 2000 lines from each process and the one written before the fork make 4001.
    EXPECT_EQ(lines, 2u * kLines + 1);
    for (int who = 0; who < 2; who++)
        for (int i = 0; i < kLines; i++) ASSERT_EQ(seen[who][static_cast<size_t>(i)], 1) << who << " line " << i;
}

TEST(CZvLogFile, SetupCreatesDirectoriesAndRecreatesADeletedFile) {
    LogFixture f;
    // Neither a nor b exists yet; Setup has to make both before it can open the file.
    f.path = f.dir / "a/b/vx.log";
    f.Setup(kAllTypes, 0);
    f.log.Print(LOGT_INFO, "one");
    ASSERT_EQ(ReadText(f.path), Stamp(false) + " one\n");
    // The log still has the file open. Writing on through that handle would go to a file without a
    // name, so a Setup with an unchanged path must notice this and create the file anew.
    ASSERT_EQ(unlink(f.path.c_str()), 0);
    f.Setup(kAllTypes, 0);  // a reload with the same path
    f.log.Print(LOGT_INFO, "two");
    EXPECT_EQ(ReadText(f.path), Stamp(false) + " two\n");

    // An over-long path leaves the log without a file; entries are dropped quietly.
    const std::string longPath = f.dir / std::string(300, 'p');
    f.log.Setup(kAllTypes, 0, longPath.c_str(), 1 << 20, nullptr, nullptr, 1, nullptr, nullptr, 0, 0);
    EXPECT_STREQ(f.log.Path(), "");
    f.log.Print(LOGT_INFO, "three");
}

// memcpy is used because the offset need not be aligned. The value is taken in the byte order of
// the machine, and the caller must make sure that four bytes are there.
u32 U32At(const std::string& s, size_t at) {
    u32 v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

TEST(CZvLogFile, UdpReceiverGetsOnePacketPerEntry) {
    UdpReceiver rx;
    ASSERT_TRUE(rx.ok());
    LogFixture f;
    // port() is in network byte order, while the host text needs the plain number.
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(rx.port()));
    f.Setup(kAllTypes, LOGF_TYPES, host.c_str(), nullptr, "unresolvable.invalid");
    f.log.Print(LOGT_WARN, "hello %s", "udp");

    std::string got;
    ASSERT_TRUE(rx.Receive(&got));
    // 36 bytes of header, 4 bytes in front of the item, "log" with its zero (4) and "hello udp"
    // with its zero (10) make 54. The first field of the packet repeats this total.
    ASSERT_EQ(got.size(), 36u + 4 + 4 + 10);
    EXPECT_EQ(U32At(got, 0), got.size());
    EXPECT_EQ(U32At(got, 4), 0x0073E1C2u);
    u16 time[8];
    // The time travels as eight 16-bit values in the order of SYSTEMTIME, with the day of the week
    // between month and day.
    memcpy(time, got.data() + 8, 16);
    const SYSTEMTIME& t = g_logNow;
    EXPECT_EQ(std::vector<u16>(time, time + 8),
              (std::vector<u16>{t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond,
                                t.wMilliseconds}));
    EXPECT_EQ(U32At(got, 24), LOGT_WARN);
    EXPECT_EQ(U32At(got, 28), 0u);
    EXPECT_EQ(U32At(got, 32), 1u);
    // The item starts with a 16-bit length, low byte first, which covers both strings with their
    // zeros: 4 + 10. The byte after it is the length of the name, also with its zero.
    EXPECT_EQ(static_cast<u8>(got[36]) | static_cast<u8>(got[37]) << 8, 4 + 10);
    EXPECT_EQ(static_cast<u8>(got[38]), 4);
    EXPECT_EQ(got.substr(40), std::string("log\0hello udp\0", 14));
    // The file still has the line although the syslog host did not resolve.
    EXPECT_EQ(ReadText(f.path), Stamp(false) + "warn  hello udp\n");
}

TEST(RemoteLogPacket, AddItemRefusesWhatDoesNotFitAndCutsTheText) {
    u8 buf[64];
    SYSTEMTIME t{};
    // Init must come first, since AddItem appends at the length stored in the packet.
    RemoteLogPacket::Init(buf, &t, 0);
    // start 36 + name 3 + 9 = 48 > 63 - 1? no: fits; text cut at byte 62.
    ASSERT_TRUE(RemoteLogPacket::AddItem(buf, "log", "0123456789012345678901234567890", sizeof buf));
    EXPECT_EQ(RemoteLogPacket::Length(buf), 64u);
    EXPECT_EQ(buf[63], 0);
    // The name takes bytes 40 to 43, so the text starts at 44. Up to 64 that leaves 20 bytes: 19
    // characters and the zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 44), "0123456789012345678");
    // With no room left the item is refused and the length stays, so the packet remains whole as
    // it was.
    EXPECT_FALSE(RemoteLogPacket::AddItem(buf, "log", "x", sizeof buf));
    EXPECT_EQ(RemoteLogPacket::Length(buf), 64u);
}

TEST(CZvLogFile, RemoteSyslogLinesCarryNameLevelAndFacility) {
    UdpReceiver rx;
    ASSERT_TRUE(rx.ok());
    LogFixture f;
    f.log.SetName("vigilox");
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(rx.port()));
    f.Setup(kAllTypes, 0, nullptr, nullptr, host.c_str(), 16);
    struct Case {
        u32 type;
        u32 level;
    };
    // If several types are set, the more urgent level is sent: warn with sys gives 4. Type 0 is
    // sent like info, as 6.
    const Case cases[] = {{LOGT_ALERT, 1}, {LOGT_WARN | LOGT_SYS, 4}, {LOGT_SYS, 5}, {LOGT_INFO, 6}, {LOGT_DBG, 7}, {0, 6}};
    for (const Case& c : cases) {
        f.log.Print(c.type, "entry %u\r\n", c.level);
        std::string got;
        ASSERT_TRUE(rx.Receive(&got)) << "type " << c.type;
        char want[128];
        // The number in front is facility * 8 + level: an alert gives 16 * 8 + 1 = 129. The day is
        // padded with a blank, not a zero, and the line breaks of the message arrive escaped as
        // they do in the file.
        snprintf(want, sizeof want, "<%u>Mar  5 10:11:12 vigilox: entry %u\\r\\n", 16 * 8 + c.level, c.level);
        EXPECT_EQ(got, want) << "type " << c.type;
    }
}

// A TCP listener on 127.0.0.1 whose accepting the test controls.
struct TcpListener {
    int fd = -1;
    u16 port = 0;
    TcpListener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in the address is 0, so bind picks a free one, and getsockname is needed to
        // learn which.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(fd);
            fd = -1;
        }
        port = ntohs(a.sin_port);
    }
    ~TcpListener() {
        if (fd >= 0)
            close(fd);
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
};

// Reads whole packets from a connection until count arrived or timeoutMs passed.
std::vector<std::string> ReadPackets(int conn, size_t count, int timeoutMs) {
    std::vector<std::string> out;
    std::string buffer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{conn, POLLIN, 0};
        // Waits in slices of 200 ms so that the deadline is looked at even when nothing arrives.
        if (poll(&p, 1, 200) != 1)
            continue;
        char buf[65536];
        ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        buffer.append(buf, size_t(n));
        // One recv can end inside a packet or bring several. The loop takes out the complete ones
        // and leaves the rest in buffer for the next round.
        while (buffer.size() >= 4 && buffer.size() >= U32At(buffer, 0)) {
            const u32 length = U32At(buffer, 0);
            out.push_back(buffer.substr(0, length));
            buffer.erase(0, length);
        }
    }
    return out;
}

TEST(CZvLogFile, TcpReceiverGetsPacketsInOrderAfterASlowAccept) {
    TcpListener listener;
    ASSERT_GE(listener.fd, 0);
    LogFixture f;
    f.Setup(kAllTypes, 0, nullptr, listener.Host().c_str());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i)
        f.log.Print(LOGT_INFO, "tcp %d", i);
    // Nobody has accepted yet, so Print must not depend on the receiver's progress.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // Accepted only now: the kernel held the connection in the backlog.
    const int conn = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    const std::vector<std::string> packets = ReadPackets(conn, 50, 30000);
    close(conn);
    ASSERT_EQ(packets.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        // Byte 40 is where the name starts: log, a zero, then the message with its zero.
        const std::string text = "log" + std::string(1, '\0') + "tcp " + std::to_string(i) + std::string(1, '\0');
        EXPECT_EQ(U32At(packets[i], 4), 0x0073E1C2u);
        EXPECT_EQ(packets[i].substr(40), text) << "packet " << i;
    }
    // All 50 entries waited their turn; none was given up while the receiver was slow.
    EXPECT_EQ(f.log.TcpDropped(), 0u);
}

TEST(CZvLogFile, TcpReceiverThatNeverReadsDoesNotHoldUpWriters) {
    TcpListener listener;
    ASSERT_GE(listener.fd, 0);
    LogFixture f;
    // A send time-out far beyond the bound below: a writer that waited for
    // the network would overrun it.
    f.log.Setup(kAllTypes, 0, f.path.c_str(), 1 << 30, nullptr, nullptr, 1, nullptr, listener.Host().c_str(),
                60000, 60000);
    const std::string big(4000, 'b');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4000; ++i)  // 16 MB of packets, far more than the socket buffers hold
        f.log.Print(LOGT_INFO, "%d %s", i, big.c_str());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(30));
    // The surplus is counted and dropped. Print neither waits for the receiver nor fails.
    EXPECT_GT(f.log.TcpDropped(), 0u);
    // Every line reached the file all the same.
    EXPECT_EQ(f.log.Size(), ReadText(f.path).size());
    EXPECT_NE(ReadText(f.path).find("] 3999 bbb"), std::string::npos);
}

TEST(CZvLogFile, TcpReceiverThatIsDownDropsWithoutWaiting) {
    int port;
    {
        TcpListener gone;
        // The number is saved before the listener closes; afterwards nothing listens on that port.
        port = gone.port;
    }  // closed: connections are refused
    LogFixture f;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    f.log.Setup(kAllTypes, 0, f.path.c_str(), 1 << 20, nullptr, nullptr, 1, nullptr, host.c_str(), 60000, 60000);
    for (int i = 0; i < 20; ++i)
        f.log.Print(LOGT_INFO, "x %d", i);
    // The sender drops them all: one refused connect, then the retry pause.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Entries are dropped apart from the Print call, so the count has to be polled. The wait ends
    // after 30 s while the retry pause lasts 60 s: entries held until the pause is over would
    // arrive too late for this check.
    while (f.log.TcpDropped() < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(f.log.TcpDropped(), 20u);
    EXPECT_EQ(f.log.TcpSent(), 0u);
}

TEST(CZvLogFile, LoadConfigReadsTheLogSection) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> values;
        u64 limit;
        u32 mask;
        u32 flags;
        u32 sendTimeout, retryPause;
    };
    // Debug entries are left out unless the configuration names them.
    const u32 kDefaultMask = LOGT_ALERT | LOGT_WARN | LOGT_SYS | LOGT_INFO;
    // A bare maxsize counts KiB: 20 gives 20 * 1024 = 20480, while 10 gives 10240, which is under
    // 16 KiB, so the default of 8 MiB stays. Naming types replaces the default mask and also turns
    // the tags off unless LogTypes is in the list; case does not matter, and blanks or commas
    // separate the names. An overflow setting swaps trimming for rotation, and a value other than
    // SaveBak adds compression.
    const Case cases[] = {
        {"defaults", {}, 8388608, kDefaultMask, LOGF_TYPES | LOGF_TRIM, 2000, 10000},
        {"bare number counts KiB, below 16 KiB", {{"maxsize", "10"}}, 8388608, kDefaultMask, LOGF_TYPES | LOGF_TRIM,
         2000, 10000},
        {"maxsize 10M", {{"maxsize", "10M"}}, 10485760, kDefaultMask, LOGF_TYPES | LOGF_TRIM, 2000, 10000},
        {"maxsize 20", {{"maxsize", "20"}}, 20480, kDefaultMask, LOGF_TYPES | LOGF_TRIM, 2000, 10000},
        {"types, no tags", {{"types", "warn,alert"}}, 8388608, LOGT_WARN | LOGT_ALERT, LOGF_TRIM, 2000, 10000},
        {"types with msec", {{"types", "Dbg sys LogTypes MSEC"}}, 8388608, LOGT_DBG | LOGT_SYS,
         LOGF_TYPES | LOGF_MSEC | LOGF_TRIM, 2000, 10000},
        {"savebak, daily", {{"overflow", "SaveBak"}, {"timespan", "day"}}, 8388608, kDefaultMask,
         LOGF_TYPES | LOGF_ROTATE | LOGF_DAILY, 2000, 10000},
        {"other overflow compresses, weekly", {{"overflow", "gzip"}, {"timespan", "WEEK"}}, 8388608, kDefaultMask,
         LOGF_TYPES | LOGF_ROTATE | LOGF_COMPRESS | LOGF_WEEKLY, 2000, 10000},
        {"one timeout key sets both", {{"zvlogtcp/hostname", "127.0.0.1:9"}, {"zvlogtcp/timeout", "500"}}, 8388608,
         kDefaultMask, LOGF_TYPES | LOGF_TRIM, 500, 500},
    };
    for (const Case& c : cases) {
        // A new tree and a new log per case, so values of one case cannot reach the next.
        CCfgTree node;
        for (const auto& [key, value] : c.values)
            ASSERT_TRUE(node.SetValue(key, value, true)) << c.name;
        CZvLogFile log;
        EXPECT_TRUE(log.LoadConfig(&node, 0)) << c.name;
        EXPECT_EQ(log.SizeLimit(), c.limit) << c.name;
        EXPECT_EQ(log.TypeMask(), c.mask) << c.name;
        EXPECT_EQ(log.Flags(), c.flags) << c.name;
        EXPECT_EQ(log.TcpSendTimeout(), c.sendTimeout) << c.name;
        EXPECT_EQ(log.TcpRetryPause(), c.retryPause) << c.name;
    }
    CZvLogFile bare;
    // Without a configuration the flags passed in are kept as they are, all types are let through
    // and no file is opened.
    EXPECT_TRUE(bare.LoadConfig(nullptr, LOGF_MSEC));
    EXPECT_EQ(bare.TypeMask(), 0xffffffffu);
    EXPECT_EQ(bare.Flags(), LOGF_MSEC);
    EXPECT_EQ(bare.SizeLimit(), 8388608u);
    EXPECT_STREQ(bare.Path(), "");
}

TEST(CZvLogFile, LoadConfigSendsToTheConfiguredReceivers) {
    UdpReceiver zvlog;
    UdpReceiver syslogServer;
    ASSERT_TRUE(zvlog.ok() && syslogServer.ok());
    CTestDir dir;
    CCfgTree node;
    const std::string path = dir / "cfg.log";
    node.SetValue("path", path.c_str(), true);
    node.SetValue("zvlog/hostname", ("127.0.0.1:" + std::to_string(ntohs(zvlog.port()))).c_str(), true);
    node.SetValue("syslog/hostname", ("127.0.0.1:" + std::to_string(ntohs(syslogServer.port()))).c_str(), true);
    // The setting is the syslog facility: 3 * 8 + 6 for info gives the <30> expected below.
    node.SetValue("syslog/logtype", "3", true);
    CZvLogFile log;
    log.SetName("proxy");
    SetLogNow(2024, 3, 5, 10, 11, 12);
    log.SetClock(TestLogClock);
    ASSERT_TRUE(log.LoadConfig(&node, 0));
    log.Print(LOGT_INFO, "configured");
    std::string got;
    ASSERT_TRUE(zvlog.Receive(&got));
    // The length of 15 is spelled out because the text contains zeros: "log" and "configured",
    // each with its own.
    EXPECT_EQ(got.substr(40), std::string("log\0configured\0", 15));
    ASSERT_TRUE(syslogServer.Receive(&got));
    EXPECT_EQ(got, "<30>Mar  5 10:11:12 proxy: configured");
    // The file line carries the info tag because a configuration without a types value turns tags
    // on.
    EXPECT_EQ(ReadText(path), "[05.03.2024 10:11:12]info  configured\n");
}

// A full disk (a file size limit plays it): the line that does not fit is
// cut off again, later lines are counted, and standard error hears of the
// failure once and of the count when writing resumes, and so does the file.
TEST(CZvLogFile, FullDiskKeepsWholeLinesAndReportsTheLoss) {
    LogFixture f;
    f.Setup(kAllTypes, 0);
    f.log.Print(LOGT_INFO, "first line");
    const std::string before = ReadText(f.path);
    ASSERT_FALSE(before.empty());
    struct sigaction ignore = {}, saved = {};
    // By default SIGXFSZ ends the process. When it is ignored, a write past the limit returns an
    // error, which is what the log is to handle.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &saved);
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    rlimit small = limit;
    // Ten more bytes fit, so the start of the second line can still be written. The log then has a
    // torn piece to remove, not just a refused write.
    small.rlim_cur = before.size() + 10;
    // Standard error goes to a pipe meanwhile: the size limit would cut a
    // file short too.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Flushed before the switch so that text already waiting goes to the real standard error and
    // not into the pipe.
    fflush(stderr);
    int savedErr = dup(2);
    dup2(pipeFds[1], 2);
    // Descriptor 2 is now the only writing end. Once it is put back further down, the pipe has no
    // writer left, and reading it comes to an end.
    close(pipeFds[1]);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    f.log.Print(LOGT_INFO, "second line, longer than the room that is left");
    f.log.Print(LOGT_INFO, "third line");
    // Only the soft limit was lowered, so the process may raise it again without special rights.
    setrlimit(RLIMIT_FSIZE, &limit);
    f.log.Print(LOGT_INFO, "fourth line");
    fflush(stderr);
    dup2(savedErr, 2);
    close(savedErr);
    std::string err;
    char chunk[4096];
    // Must run after standard error has been restored; with a writing end still open, the last
    // read would wait for ever.
    for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) err.append(chunk, static_cast<size_t>(n));
    close(pipeFds[0]);
    sigaction(SIGXFSZ, &saved, nullptr);

    const std::string text = ReadText(f.path);
    EXPECT_EQ(text.compare(0, before.size(), before), 0) << text;
    const std::string rest = text.substr(before.size());
    EXPECT_EQ(rest.find("second"), std::string::npos) << text;
    EXPECT_EQ(rest.find("third"), std::string::npos) << text;
    EXPECT_NE(rest.find("fourth line"), std::string::npos) << text;
    // The text after the first line must open with a new stamp, so none of the ten bytes that did
    // fit may be left over.
    EXPECT_EQ(rest.find('['), 0u) << "a torn line remains: " << text;
    // The file itself says where lines are missing and why, in front of the
    // first line after the gap.
    const size_t note = rest.find("] 2 line(s) lost here: the log file could not be written (");
    EXPECT_NE(note, std::string::npos) << "[" << rest << "]";
    EXPECT_LT(note, rest.find("fourth line")) << text;
    const std::string failed = "log file '" + f.path + "': write failed";
    EXPECT_NE(err.find(failed), std::string::npos) << err;
    // The second search starts behind the first hit: two lines failed, but the failure is reported
    // only once.
    EXPECT_EQ(err.find(failed, err.find(failed) + 1), std::string::npos) << err;
    EXPECT_NE(err.find("log file '" + f.path + "': writing resumed, 2 line(s) lost"), std::string::npos) << err;
}

} // namespace
