// The checks of an antispam scan over fixture mails (fixtures/antispam/):
// expression, built-in and meta rules, token statistics and digests, header
// heuristics, Subject scripts through the character-set registry, relay
// addresses with local lists, DNS lists answered by a DNS server of the test
// on a loopback address, and URL categories through a URL-filter handle.
// Each fixture gives its expected rule names in the level-2 report.

#include "filterlib/antispam/AntiSpamApi.h"
#include "filterlib/antispam/AntiSpamScanContext.h"
#include "filterlib/frame/FiltraApi.h"
#include "FilterTestFiles.h"
#include "support/SourceDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A DNS server of the test: answers A queries from a table, NXDOMAIN for
// every other name. It listens on port 53 of its own loopback address,
// since scan requests name servers without a port.
class TestDnsServer {
public:
    static constexpr const char* kAddress = "127.83.4.1";

    // Binds the socket and starts the thread last, when every member is built. On failure m_fd
    // goes back to -1 and no thread runs, which Ready() reports and the destructor copes with.
    explicit TestDnsServer(std::map<std::string, std::string> answers) : m_answers(std::move(answers)) {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        inet_pton(AF_INET, kAddress, &a.sin_addr);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (m_fd >= 0)
                close(m_fd);
            m_fd = -1;
            return;
        }
        m_thread = std::thread([this] { Serve(); });
    }
    // The thread must end before the socket closes, or Serve() would poll a closed descriptor. The
    // join lasts about one poll timeout at most when no query is being handled.
    ~TestDnsServer() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Ready() const { return m_fd >= 0; }
    // Returns a copy made under the lock, since Serve() may insert names at the same time.
    std::set<std::string> Asked() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_asked;
    }

private:
    void Serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The 50 ms timeout lets the loop look at m_stop again when no query arrives.
            if (poll(&p, 1, 50) <= 0)
                continue;
            unsigned char q[512];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t n = recvfrom(m_fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            // The smallest question takes 17 bytes: 12 of header, 1 for an empty name, 2 each for
            // type and class. A receive error gives -1 and is dropped here too.
            if (n < 17)
                continue;
            std::string name;
            ssize_t pos = 12;
            // A name is a run of labels, each a length byte and its characters, ended by a zero
            // byte. The bytes 2 "bl" 4 "test" 0 become "bl.test", with pos going from 12 to 15 to
            // 20.
            while (pos < n && q[pos] != 0) {
                unsigned len = q[pos];
                if (pos + 1 + len > n)
                    break;
                if (!name.empty())
                    name += '.';
                name.append(reinterpret_cast<char*>(q + pos + 1), len);
                pos += 1 + len;
            }
            // Steps over the zero byte, the type and the class. For "bl.test" pos is 20, so the
            // question ends at 25.
            ssize_t questionEnd = pos + 5;
            if (questionEnd > n)
                continue;
            // DNS names compare without regard to case, so the keys of the answer table must be in
            // lower case.
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_asked.insert(name);
            }
            // The reply starts as a copy of the query's header and question, which keeps the ID
            // the client matches it by. Whatever followed the question is cut off.
            std::string reply(reinterpret_cast<char*>(q), static_cast<size_t>(questionEnd));
            reply[2] = static_cast<char>(0x81);  // response, recursion desired
            auto found = m_answers.find(name);
            // The type is big-endian right after the zero byte of the name; 1 stands for an A
            // query.
            u16 qtype = static_cast<u16>(q[pos + 1] << 8 | q[pos + 2]);
            if (found == m_answers.end()) {
                reply[3] = static_cast<char>(0x83);  // name error
            } else {
                // Recursion available, no error. A known name asked for another type gets this
                // reply without an answer record.
                reply[3] = static_cast<char>(0x80);
                if (qtype == 1) {
                    // Low byte of the big-endian answer count in bytes 6 and 7.
                    reply[7] = 1;  // one answer
                    in_addr address{};
                    inet_pton(AF_INET, found->second.c_str(), &address);
                    // The fixed part of an A record: a pointer to the name at offset 12, type 1,
                    // class 1, a lifetime of 60 seconds and a data length of 4. The four address
                    // bytes follow, already in network order from inet_pton.
                    const char record[] = {'\xc0', 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
                    reply.append(record, sizeof record);
                    reply.append(reinterpret_cast<char*>(&address), 4);
                }
            }
            sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }

    std::map<std::string, std::string> m_answers;
    int m_fd = -1;
    // Atomic because the destructor sets it while Serve() reads it on the other thread.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Guards m_asked only. m_answers needs no lock, as it is not changed after the thread starts.
    std::mutex m_mutex;
    std::set<std::string> m_asked;
};

using filtertest::MemoryMail;
using filtertest::ReadMemory;
using filtertest::SeekMemory;

std::string Fixture(const std::string& name) {
    return filtertest::ReadText(VxSourcePath("tests/filterlib/fixtures/antispam/" + name + ".eml"));
}

// Digest 2 of a mail body as an independent Python program computes it:
// CR LF to LF, "=", controls and whitespace dropped, a printable character
// repeating the one kept before it dropped, MD5 in hex.
std::string PythonDigest2(const std::string& mailFile) {
    // The script stands in double quotes for the shell and the file name in single quotes, so a
    // path with a single quote would break the command. The comparison is with the last byte kept,
    // not the last one read: "a  bb=c" gives "abc", and "a a" gives "a".
    std::string command =
        "python3 -c \"import sys,hashlib\n"
        "d=open(sys.argv[1],'rb').read(); b=d[d.index(b'\\r\\n\\r\\n')+4:].replace(b'\\r\\n',b'\\n')\n"
        "o=bytearray()\n"
        "for c in b:\n"
        "  if c==61 or c<32 or c==127 or c==32: continue\n"
        "  if 32<c<127 and o and o[-1]==c: continue\n"
        "  o.append(c)\n"
        "print(hashlib.md5(bytes(o)).hexdigest())\" '" + mailFile + "'";
    std::string out = vxtest::RunCapture(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The number after "rule" ties a rule to its expression, meta and answer lines: expression 100
// belongs to EXPR_SUBJECT, answer 300 to RBL_RELAY. The names must be single words, as
// ReportNames() reads them up to the next blank, and must match those in the case tables. The line
// for the local digest is missing here because SetUpTestSuite() computes and appends it.
const char kRules[] = R"(version 5
rule 2 2 HTML_RATIO
rule 4 1 EMPTY_SUBJECT
rule 19 3 SUBJ_SHOUTING
rule 20 1 DATE_AHEAD_3
rule 29 2 DATE_BEHIND_72
rule 42 1 BCC_HEADER
rule 46 2 ODD_HEADER
rule 66 5 LOCAL_BLACKLIST
rule 68 -2 SPF_PASS
rule 70 9 URL_PORN
rule 71 9 URL_MALWARE
rule 73 4 URL_SPAM_ADDRESS
rule 75 6 IXHASH_LOCAL
rule 77 5 URL_DOMAIN_LISTED
rule 78 2 SUBJ_CJK
rule 79 2 SUBJ_CYRILLIC
rule 80 2 SUBJ_ARABIC
rule 100 3 EXPR_SUBJECT
rule 101 3 EXPR_TAGS
rule 102 3 EXPR_NEGATIVE
rule 103 3 EXPR_HEADER
rule 104 3 EXPR_CHARSET
rule 105 3 EXPR_URL
rule 106 3 EXPR_HELO
rule 107 3 EXPR_APPHEADER
rule 200 10 META_BOTH
rule 201 1 META_APPHEADER_ONLY
rule 300 5 RBL_RELAY
rule 301 5 URIBL_DOMAIN
rule 302 5 SENDER_LISTED
rule 303 5 DIGEST_LISTED
rule 304 5 URIBL_ADDRESS
rule 400 7 MANUAL_BLACKLIST
rule 901 -8 BAYES_01
rule 904 0 BAYES_50
rule 907 8 BAYES_93
rule 918 6 URL_BAYES_99
expression 100 1 /free offer/ ||  Subject |
expression 101 0 /<inter W1><V><I><A>gra/i || body
expression 102 0 /<inter W0>foo(?!bar)\w+/ || body
expression 103 0 /^campaign-\d+$/ || header:X-Campaign
expression 104 0 /^koi8-r$/i || contentheader:Content-Type:charset
expression 105 0 /^evil\.example\.com$/ || url
expression 106 0 /^spammer\.helo$/ || helo
expression 107 0 /^FLAGS:\s*77/ || appheader
meta 200 0 100 100 10 100 101
meta 201 0 3 100 103 10 100 107
meta 202 1 101 1
bodytoken alphaword 950 5
bodytoken betaword 950 5
bodytoken gammaword 950 5
bodytoken deltaword 950 5
bodytoken hamone -950 5
bodytoken hamtwo -950 5
bodytoken hamthree -950 5
urltoken bayes-url.com 990 9
urladdress 198.51.100.99
urldomain 77 listed-domain.com
blacklistip 203.0.113.50
blacklistnet 198.18.0.0/15 400
zone 1 bl.test
answer 300 127.0.0.2 255.255.255.255 0
zone 3 uribl.test
answer 301 127.0.0.0 255.255.255.0 0
zone 2 uriaddr.test
answer 304 127.0.0.2 255.255.255.255 0
zone 4 sender.test
answer 302 127.0.0.2 255.255.255.255 0
zone 5 digest.test
answer 303 127.0.0.2 255.255.255.255 0
)";

// One domain stands in two categories, so a single mail can hit both URL_PORN and URL_MALWARE.
const char kUrlDatabase[] = R"(version 1
category porn
category malware
domain porn bad-site.com
domain malware bad-site.com
)";

// The rule names of a level-2 text report.
std::set<std::string> ReportNames(const std::string& report) {
    std::set<std::string> names;
    std::istringstream lines(report);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        if (n++ < 2)
            continue;  // the two preview lines
        std::istringstream fields(line);
        int points;
        std::string name;
        // Only lines that start with a whole number followed by a word count. "3 EXPR_SUBJECT"
        // gives EXPR_SUBJECT, and any other line is passed over.
        if (fields >> points >> name)
            names.insert(name);
    }
    return names;
}

// Builds the two databases once for the whole suite, since that runs external programs, and opens
// fresh handles on them for each test. The directory must outlive all tests, so it is freed only
// at the end of the suite.
class AntiSpamChecks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new vxtest::TempDir;
        std::string digest = PythonDigest2(VxSourcePath("tests/filterlib/fixtures/antispam/digest_listed.eml"));
        // An MD5 in hex has 32 characters, so a failed Python run stops the suite here instead of
        // putting a bad digest into the database.
        ASSERT_EQ(digest.size(), 32u) << digest;
        // The name under which the digest is looked up in the zone digest.test. The DNS test uses
        // it as a key of its answer table.
        s_digestName = digest + ".digest.test";
        // kRules ends with a line break, so the digest gets a line of its own.
        std::string description = std::string(kRules) + "digest " + digest + "\n";
        s_database = s_dir->path() + "/antispam.sdb";
        ASSERT_TRUE(filtertest::BuildAntiSpamDatabase(description, s_database, filtertest::Writer::Tool));
        s_urlDatabase = s_dir->path() + "/urlfilter.udb";
        ASSERT_TRUE(filtertest::BuildDatabase(kUrlDatabase, s_urlDatabase, filtertest::Writer::Tool));
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        AntiSpamInitParams params{sizeof params, 0, s_database.c_str(), nullptr, nullptr, 0, 0};
        handle = AntiSpam_Init(&params);
        // Failure is the value -1 here, not null.
        ASSERT_NE(handle, reinterpret_cast<void*>(-1));
        UrlFilterInitParams u{};
        u.size = sizeof u;
        u.database = s_urlDatabase.c_str();
        ASSERT_EQ(UrlFilter_Init(&u, &urlHandle), 0u);
    }
    void TearDown() override {
        AntiSpam_Exit(handle);
        UrlFilter_Exit(urlHandle);
    }

    // Scans text at level 2; the report's rule names and the total.
    std::set<std::string> Scan(const std::string& text, i32* total = nullptr, u32 dns = 0, u32 flags = 0) {
        // The request carries only the address of this object, as an integer, so it has to stay
        // alive until the result has been fetched.
        MemoryMail mail{text, 0};
        AntiSpamScanRequest r{};
        r.size = sizeof r;
        r.flags = flags;
        // An IPv4 address in network byte order, as in s_addr. The tests that need no DNS leave it
        // at 0.
        r.dns1 = dns;
        r.dnsTimeoutMs = 4000;
        r.source = reinterpret_cast<uint64_t>(&mail);
        r.read = ReadMemory;
        r.seek = SeekMemory;
        r.detailLevel = 2;
        r.urlFilter = reinterpret_cast<uint64_t>(urlHandle);
        void* ctx = AntiSpam_StartScan(handle, &r);
        // The vector starts filled with zeros, so ReportNames() gets a terminated string even if
        // no report is written.
        std::vector<char> buffer(16384);
        i32 points = AntiSpam_GetResult(ctx, buffer.data(), static_cast<u32>(buffer.size()));
        if (total != nullptr)
            *total = points;
        return ReportNames(buffer.data());
    }

    static vxtest::TempDir* s_dir;
    static std::string s_database, s_urlDatabase, s_digestName;
    void* handle = nullptr;
    void* urlHandle = nullptr;
};

vxtest::TempDir* AntiSpamChecks::s_dir = nullptr;
std::string AntiSpamChecks::s_database, AntiSpamChecks::s_urlDatabase, AntiSpamChecks::s_digestName;

// Names in hit must be in the report and names in notHit must not. Anything else in the report is
// ignored, so an empty list checks nothing.
struct Case {
    const char* fixture;
    std::vector<std::string> hit;
    std::vector<std::string> notHit;
};

// Uses non-fatal checks, so one run shows every wrong name of every fixture, each with the full
// list of names found.
void ExpectNames(const Case& c, const std::set<std::string>& names) {
    std::string got;
    for (const std::string& n : names)
        got += n + " ";
    for (const std::string& want : c.hit)
        EXPECT_TRUE(names.count(want)) << c.fixture << ": want " << want << ", got " << got;
    for (const std::string& unwanted : c.notHit)
        EXPECT_FALSE(names.count(unwanted)) << c.fixture << ": unwanted " << unwanted << ", got " << got;
}

// Checks that need no DNS answers.
TEST_F(AntiSpamChecks, FixtureMailsGiveTheirHits) {
    // Several rows work as pairs. expr_subject and expr_tags each hit one of the two expressions
    // that meta 200 names, and the first must not give META_BOTH, while meta_both hits both and
    // must. Likewise META_APPHEADER_ONLY must stay away for expr_header and appear for
    // expr_appheader.
    const std::vector<Case> cases = {
        {"expr_subject", {"EXPR_SUBJECT"}, {"EXPR_TAGS", "META_BOTH"}},
        {"expr_tags", {"EXPR_TAGS"}, {"EXPR_SUBJECT"}},
        {"expr_negative_hit", {"EXPR_NEGATIVE"}, {}},
        {"expr_negative_miss", {}, {"EXPR_NEGATIVE"}},
        {"expr_header", {"EXPR_HEADER"}, {"META_APPHEADER_ONLY"}},
        {"expr_contentheader", {"EXPR_CHARSET"}, {}},
        {"expr_url", {"EXPR_URL"}, {}},
        {"expr_helo", {"EXPR_HELO"}, {}},
        {"expr_appheader", {"EXPR_APPHEADER", "META_APPHEADER_ONLY"}, {}},
        {"meta_both", {"EXPR_SUBJECT", "EXPR_TAGS", "META_BOTH"}, {}},
        {"tokens_spam", {"BAYES_93"}, {"BAYES_01"}},
        {"tokens_ham", {"BAYES_01"}, {"BAYES_93"}},
        {"tokens_few", {}, {"BAYES_93", "BAYES_50", "BAYES_01"}},
        {"url_token", {"URL_BAYES_99"}, {}},
        {"url_address", {"URL_SPAM_ADDRESS"}, {}},
        {"url_domain_listed", {"URL_DOMAIN_LISTED"}, {}},
        {"digest_listed", {"IXHASH_LOCAL"}, {}},
        {"subject_koi8r", {"SUBJ_CYRILLIC"}, {"SUBJ_CJK", "SUBJ_ARABIC"}},
        {"subject_cjk", {"SUBJ_CJK"}, {"SUBJ_CYRILLIC", "SUBJ_ARABIC"}},
        {"subject_arabic", {"SUBJ_ARABIC"}, {"SUBJ_CJK", "SUBJ_CYRILLIC"}},
        {"subject_shouting", {"SUBJ_SHOUTING", "EXPR_SUBJECT"}, {}},
        {"subject_reply_word", {}, {"SUBJ_SHOUTING"}},
        {"date_ahead", {"DATE_AHEAD_3"}, {"DATE_BEHIND_72"}},
        {"date_behind", {"DATE_BEHIND_72"}, {"DATE_AHEAD_3"}},
        {"odd_header", {"ODD_HEADER"}, {}},
        {"bcc_header", {"BCC_HEADER"}, {}},
        {"spf_pass", {"SPF_PASS"}, {}},
        {"empty_subject", {"EMPTY_SUBJECT"}, {}},
        {"local_blacklist", {"LOCAL_BLACKLIST", "MANUAL_BLACKLIST"}, {}},
        {"relay_private", {}, {"LOCAL_BLACKLIST", "MANUAL_BLACKLIST"}},
        {"url_categories", {"URL_PORN", "URL_MALWARE"}, {}},
    };
    for (const Case& c : cases)
        ExpectNames(c, Scan(Fixture(c.fixture)));
}

TEST_F(AntiSpamChecks, SkipFlagsTurnTheirChecksOff) {
    struct FlagCase {
        const char* fixture;
        u32 flags;
        const char* name;
    } cases[] = {
        {"expr_subject", kAntiSpamSkipExpressions, "EXPR_SUBJECT"},
        {"tokens_spam", kAntiSpamSkipStatistics, "BAYES_93"},
        {"digest_listed", kAntiSpamSkipStatistics, "IXHASH_LOCAL"},
        {"bcc_header", kAntiSpamSkipHeuristics, "BCC_HEADER"},
        {"url_categories", kAntiSpamSkipUrlCategories, "URL_PORN"},
    };
    for (const FlagCase& c : cases) {
        // The scan without the flag comes first to show that the fixture does hit the rule;
        // otherwise its absence with the flag would prove nothing.
        EXPECT_TRUE(Scan(Fixture(c.fixture)).count(c.name)) << c.fixture;
        EXPECT_FALSE(Scan(Fixture(c.fixture), nullptr, 0, c.flags).count(c.name)) << c.fixture;
    }
}

// The HTML part ten times larger than the text part (rule 2): at 4,000
// bytes of text it hits, at 5,000 it does not.
TEST_F(AntiSpamChecks, HtmlToTextRatio) {
    // The 9 taken off are "<p>", "</p>" and the line break after them, which makes the HTML part
    // 50,000 bytes. Counting the line break of the text part as well, the ratio is 50,000 / 4,002,
    // about 12.5, in the first case and 50,000 / 5,002, just under 10, in the second.
    auto mail = [](size_t textSize) {
        return "Subject: ratio\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
               "--b\r\nContent-Type: text/plain\r\n\r\n" +
               std::string(textSize, 't') + "\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>" +
               std::string(50000 - 9, 'h') + "</p>\r\n--b--\r\n";
    };
    EXPECT_TRUE(Scan(mail(4000)).count("HTML_RATIO"));
    EXPECT_FALSE(Scan(mail(5000)).count("HTML_RATIO"));
}

// DNS lists of every kind, answered by the test's DNS server.
TEST_F(AntiSpamChecks, DnsListsFromALocalServer) {
    TestDnsServer dns({{"20.100.51.198.bl.test", "127.0.0.2"},
                       {"urlspam.com.uribl.test", "127.0.0.4"},
                       {"77.100.51.198.uriaddr.test", "127.0.0.2"},
                       {"badsender.com.sender.test", "127.0.0.2"},
                       {s_digestName, "127.0.0.2"}});
    // Without the server every lookup would go unanswered and the expected hits would fail for a
    // reason outside the scan, so the test is skipped.
    if (!dns.Ready())
        GTEST_SKIP() << "port 53 of " << TestDnsServer::kAddress << " cannot be bound (needs root)";
    in_addr server{};
    inet_pton(AF_INET, TestDnsServer::kAddress, &server);
    const std::vector<Case> cases = {
        {"relay_rbl", {"RBL_RELAY"}, {}},
        // A single Received address is no first hop and still listed.
        {"relay_first_hop_only", {"RBL_RELAY"}, {}},
        {"relay_private", {}, {"RBL_RELAY"}},
        {"uribl_domain", {"URIBL_DOMAIN"}, {}},
        {"uribl_address", {"URIBL_ADDRESS"}, {}},
        {"sender_listed", {"SENDER_LISTED"}, {}},
        {"digest_listed", {"DIGEST_LISTED", "IXHASH_LOCAL"}, {}},
        {"expr_subject", {}, {"RBL_RELAY", "URIBL_DOMAIN", "SENDER_LISTED", "DIGEST_LISTED"}},
    };
    for (const Case& c : cases)
        ExpectNames(c, Scan(Fixture(c.fixture), nullptr, server.s_addr));
    // Private relays never reach the list; the skip flag keeps relay
    // queries from being sent at all.
    std::set<std::string> asked = dns.Asked();
    EXPECT_FALSE(asked.count("3.2.1.10.bl.test"));
    // The table above has shown that this mail hits RBL_RELAY without the flag, so the missing
    // name is the flag's doing.
    EXPECT_FALSE(Scan(Fixture("relay_rbl"), nullptr, server.s_addr, kAntiSpamSkipRelayLists).count("RBL_RELAY"));
}

} // namespace
