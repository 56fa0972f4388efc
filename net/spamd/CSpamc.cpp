/*
 * Sends a mail to a spamd server and turns the answer into a score and a text. Send loads the
 * settings and hands them to SendRequest, which connects, writes header and body and sets m_state
 * to kSent; ReadResult needs that state, parses the answer and closes the connection. m_command
 * and m_flags carry the request's choices over to the reading side, and m_line holds the answer
 * line being parsed. Report runs a whole exchange by itself and leaves m_state alone.
 */
#include "net/spamd/CSpamc.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/containers/CMyStringListT.h"
#include "net/tcp/CLoadBalanceList.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kBlockSize = 65536;
constexpr u16 kDefaultPort = 783;

// Indexed by CSpamc::Command, so the order must match that enum and a new command needs its word
// at the same place.
const char* const kCommands[] = {"CHECK",    "SYMBOLS", "REPORT",    "LEARNSPAM", "LEARNHAM",
                                 "FORGET",   "VERSION", "STORECONF", "RESTART",   "DISTUPGRADE"};

// Keeps at most size - 2 characters, 62 for a 64-byte field, and takes null as empty. size must be
// at least 2, or the subtraction wraps.
void CopyField(char* out, u32 size, const char* text) {
    size_t n = strnlen(text ? text : "", size - 2);
    memcpy(out, text ? text : "", n);
    out[n] = 0;
}

// Copies the stream's bytes from its current position, count of them, to
// the connection in blocks. Returns the bytes written.
u64 CopyBlocks(CMyStream* from, CMyStream* to, u64 count) {
    u8* block = static_cast<u8*>(malloc(kBlockSize));
    if (block == nullptr) return 0;
    u64 done = 0;
    // Ends early when the source runs dry or a write falls short, so callers compare the result
    // with count to detect an incomplete copy.
    while (done < count) {
        u32 want = count - done < kBlockSize ? u32(count - done) : kBlockSize;
        u32 got = from->Read(block, want);
        if (got == 0) break;
        u32 written = to->Write(block, got);
        done += written;
        if (written != got) break;
    }
    free(block);
    return done;
}

// Adapts the log function that CLoadBalanceList calls to the error callback. The finished text is
// passed through "%s", so a percent sign in it is not taken as a format again.
void LogToCallback(void* argument, u32 type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    CSpamc* client = static_cast<CSpamc*>(argument);
    char text[1024];
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    client->ReportError(type, "%s", text);
}

// A score spamd may send: finite and within what an i32 holds in tenths.
bool IsTenthsScore(double value) {
    // The limit of 2.0e8 becomes 2.0e9 in tenths, still below the i32 maximum of 2147483647.
    return std::isfinite(value) && std::fabs(value) <= 2.0e8;
}

}  // namespace

const char* SpamcCommandName(i32 command) {
    return command >= 0 && command < CSpamc::kCommandCount ? kCommands[command] : kCommands[0];
}

void SpamcSettings::Load(const CCfgTree* section) {
    maxMailSize = section->GetInt("maxmailsize", 64) * 1024;
    // Seconds become milliseconds, 180 giving 180000. SendRequest applies the value only up to
    // 599999, which means at most 599 seconds.
    ioTimeoutMs = section->GetInt("iotimeout", 180) * 1000;
    useHighPorts = section->GetBool("usehighports", false) ? 1 : 0;
    // The key and the field have opposite senses: sending the length is the default and gives 0
    // here.
    omitContentLength = section->GetBool("sendcontentlength", true) ? 0 : 1;
    CopyField(server, sizeof(server), section->GetString("hostname", ""));
    CopyField(clientInfo, sizeof(clientInfo), section->GetString("clientinfo", ""));
    CopyField(user, sizeof(user), section->GetString("username", ""));
    CopyField(args, sizeof(args), section->GetString("args", ""));
}

// m_line has no initializer of its own; the zero makes it an empty text until the first answer
// line arrives.
CSpamc::CSpamc() : CTcpConnection(1) { m_line[0] = 0; }

void CSpamc::ReportError(u32 type, const char* format, ...) {
    if (m_callback == nullptr) return;
    va_list args;
    va_start(args, format);
    // The va_list is valid only during the callback, which must format or copy the text before it
    // returns.
    m_callback(m_user, type, format, args);
    va_end(args);
}

// Going back to kIdle lets the same object try another request; a ReadResult called instead
// returns -2.
void CSpamc::Fail() {
    Close();
    if (m_state == kSending) m_state = kIdle;
}

bool CSpamc::ConnectTo(const char* server, CLoadBalanceList* servers, bool plainMessage) {
    // A given list replaces server altogether: an empty list is a failure and does not fall back
    // to the single host.
    if (servers) {
        if (servers->GetCount() == 0 || !servers->Connect(this, LogToCallback, this)) {
            ReportError(kLogWarn, "spamc: can't connect to host");
            return false;
        }
        return true;
    }
    if (!Connect(server, htons(kDefaultPort), nullptr)) {
        if (plainMessage)
            ReportError(kLogWarn, "spamc: can't connect to host");
        else
            ReportError(kLogWarn, "spamc: can't connect to host(%s)", server);
        return false;
    }
    return true;
}

i32 CSpamc::Send(const CCfgTree* section, CMyStream* mail, CLoadBalanceList* servers, i32 command, u32 flags,
                 const char* messageId) {
    if (section == nullptr) return 0;
    SpamcSettings settings;
    settings.Load(section);
    return SendRequest(settings, mail, servers, command, flags, messageId);
}

i32 CSpamc::SendRequest(const SpamcSettings& settings, CMyStream* mail, CLoadBalanceList* servers, i32 command,
                        u32 flags, const char* messageId) {
    // The state guard keeps a second request from starting once one was sent or refused for its
    // size.
    if (m_state != kIdle || mail == nullptr) return 0;
    m_state = kSending;
    m_command = command >= 0 && command < kCommandCount ? command : kCheck;
    // Seek(0, 1) asks for the position without moving it. Only the rest of the stream is sent: at
    // position 200 of 1000 bytes the length is 800.
    u64 position = mail->Seek(0, 1);
    u64 size = mail->GetSize();
    if (position == CMyStream::kSeekFailed || size == CMyStream::kSeekFailed || size < position) {
        Fail();
        return 0;
    }
    u64 length = size - position;
    bool appendCrlf = false;
    // Looks for the SMTP end-of-data mark in the last 5 bytes. A length above 5 keeps those bytes
    // within the part to be sent, and the stream must be set back afterwards because CopyBlocks
    // reads from the current position.
    if ((flags & kFlagCheckEndOfData) && length > 5) {
        char tail[5] = {};
        mail->Seek(i64(size - 5), 0);
        u32 got = mail->Read(tail, 5);
        mail->Seek(i64(position), 0);
        if (got == 5 && memcmp(tail, "\r\n.\r\n", 5) == 0) flags |= kFlagEndsWithEndOfData;
        // A mail whose last line is unfinished gets a CRLF after the body, so 1000 bytes are
        // declared as 1002.
        if (got == 5 && tail[4] != '\n') appendCrlf = true;
    }
    // Drops the dot and its CRLF but keeps the line end before them, so 1000 bytes become 997. A
    // caller may also set the flag itself, and then the tail is not checked here.
    if ((flags & kFlagEndsWithEndOfData) && length > 3) length -= 3;
    m_flags = flags;
    // The declared length covers every byte sent, the added line end too.
    u64 declared = length + (appendCrlf ? 2 : 0);

    bool sizeFree = m_command == kVersion || m_command == kStoreConf || m_command == kDistUpgrade;
    // A mail of exactly the limit still passes: with the default, 65536 bytes are sent and 65537
    // are refused.
    if (!sizeFree && settings.maxMailSize != 0 && settings.maxMailSize < length) {
        ReportError(kLogDebug, "spamc: mailsize > maxmailsize");
        // Unlike Fail this state is kept, so that ReadResult can tell an oversized mail from a
        // request that was never sent.
        m_state = kTooLarge;
        Close();
        return 0;
    }
    // Values outside this range leave the connection's own time-out in place.
    if (settings.ioTimeoutMs >= 1 && settings.ioTimeoutMs <= 599999) SetTimeout(settings.ioTimeoutMs);
    if (settings.useHighPorts) SetOptions(kBindHighPort);
    if (!ConnectTo(settings.server, servers, false)) {
        Fail();
        return 0;
    }

    char header[2048];
    u32 used = 0;
    // snprintf returns the length it wanted to write, so used reaches or passes the buffer size
    // once a line is cut. Later calls then add nothing, and the check before Write refuses the
    // whole header.
    auto add = [&](const char* format, auto... values) {
        if (used >= sizeof(header)) return;
        int n = snprintf(header + used, sizeof(header) - used, format, values...);
        used = n < 0 ? u32(sizeof(header)) : used + u32(n);
    };
    add("%s %s\r\n", kCommands[m_command], settings.clientInfo[0] ? settings.clientInfo : "SPAMC/1.2");
    if (!settings.omitContentLength) add("Content-length: %llu\r\n", static_cast<unsigned long long>(declared));
    if (settings.user[0]) add("User: %s\r\n", settings.user);
    if (settings.args[0]) {
        CMyStringListT lines;
        lines.AddTokens(settings.args, ",;", " \t", true);
        // Each token becomes a header line of its own, so "A: 1;B: 2" adds two lines.
        for (CMyStringListT::Node* line = lines.head; line; line = line->next) add("%s\r\n", line->Text());
    }
    if (flags & kFlagAutoLearn) add("CF:bayes_auto_learn 1\r\n");
    if (flags & kFlagNoBayes) add("CF:NO_BAYES 1\r\n");
    if (messageId && messageId[0]) add("MPV-ID:%s\r\n", messageId);
    add("\r\n");
    if (used >= sizeof(header) || Write(header, used) != used) {
        Fail();
        return 0;
    }
    // VERSION and RESTART consist of the header alone; for the others each body byte must go out,
    // or the request counts as failed.
    if (m_command != kVersion && m_command != kRestart) {
        if (CopyBlocks(mail, this, length) != length || (appendCrlf && Write("\r\n", 2) != 2)) {
            Fail();
            return 0;
        }
        // Without a length the server reads to the end of the stream.
        if (settings.omitContentLength) shutdown(GetSocket(), SHUT_WR);
    }
    m_state = kSent;
    return 1;
}

// An empty line counts as read; callers recognise it by m_line[0] being 0 and use it to find the
// end of the header block.
bool CSpamc::ReadAnswerLine() {
    i32 n = ReadLine(m_line, true, false, sizeof(m_line));
    return n != kLineNone;
}

i32 CSpamc::ReadResult(char* out, u32 size) {
    if (out && size) out[0] = 0;
    if (m_state != kSent || !IsOpen()) {
        // The old state is saved because kDone replaces it before the cases are told apart. An
        // oversized mail returns 0 with an explaining text and leaves the score at 0.
        i32 previous = m_state;
        Close();
        m_state = kDone;
        if (previous == kTooLarge) {
            if (out && size) snprintf(out, size, "%s", "mailsize > maxmailsize");
            return 0;
        }
        return -2;
    }
    auto finish = [&](i32 rc) {
        Close();
        m_state = kDone;
        return rc;
    };
    // Reports before finish closes the connection, since the message asks that connection for its
    // peer.
    auto broken = [&]() {
        ReportError((m_flags & kFlagBrokenAsInfo) ? kLogInfo : kLogWarn, "spamc: broken connection to host %s (%u)",
                    GetPeerText(), GetLastError());
        return finish(-1);
    };
    if (!ReadAnswerLine()) return broken();
    const char* blank = strpbrk(m_line, " \t");
    if (strncasecmp(m_line, "SPAMD", 5) != 0 || blank == nullptr) {
        ReportError(kLogWarn, "spamc: host sends a unknown answer (%s)", m_line);
        return finish(-3);
    }
    // For "SPAMD/1.1 0 EX_OK" the number after the first blank is 0, which means success.
    i32 code = i32(strtol(blank + 1, nullptr, 10));
    // Relies on the enum order: from kLearnSpam on, the status line is the whole result. Its code
    // goes into m_score and even a nonzero one returns 0, so callers have to look at
    // GetScoreField.
    if (m_command >= kLearnSpam) {
        m_score = code;
        if (out && size >= 2) {
            size_t n = strnlen(m_line, size - 2);
            memcpy(out, m_line, n);
            out[n] = 0;
        }
        return finish(0);
    }
    if (code != 0) {
        ReportError(kLogWarn, "spamc: host sends a error codes (%s)", m_line);
        return finish(-3);
    }
    if (!ReadAnswerLine()) return broken();
    const char* semicolon = strchr(m_line, ';');
    double score = 0;
    double threshold = 0;
    // Expects a line such as "Spam: True ; 15.0 / 5.0". The word before the semicolon is not
    // evaluated, and the threshold must parse but is not kept.
    if (strncmp(m_line, "Spam:", 5) != 0 || semicolon == nullptr) {
        ReportError(kLogWarn, "spamc: host sends a unknown answer (%s)", m_line);
        return finish(-3);
    }
    const char* numbers = semicolon + 1;
    while (*numbers == ' ' || *numbers == '\t') numbers++;
    // The score is kept in tenths as an i32: anything a cast cannot hold
    // (huge, inf, nan) is a broken answer, not a verdict.
    if (sscanf(numbers, "%lf / %lf", &score, &threshold) != 2 || !IsTenthsScore(score) || !IsTenthsScore(threshold)) {
        ReportError(kLogWarn, "spamc: host sends a unknown answer (%s)", m_line);
        return finish(-3);
    }
    // The cast cuts toward zero, so 7.25 becomes 72 and 0.05 becomes 0, which
    // kFlagZeroScoreAsMinusOne then turns into -1.
    m_score = i32(score * 10);
    if ((m_flags & kFlagZeroScoreAsMinusOne) && m_score == 0) m_score = -1;
    // The rest is optional: a read that fails from here on only ends it.
    if (!ReadAnswerLine()) return finish(0);
    bool headerEnded = m_line[0] == 0;
    if (out && size) {
        if (m_command == kSymbols) {
            if (ReadAnswerLine()) snprintf(out, size, "%s", m_line);
        } else if (m_command == kReport) {
            // Skip what is left of the header block; the report follows it.
            while (!headerEnded && ReadAnswerLine()) headerEnded = m_line[0] == 0;
            u32 used = 0;
            // Keeps one byte for the final zero: a size of 100 takes at most 99 bytes, and a size
            // of 1 takes none.
            while (used + 1 < size) {
                u32 got = Read(out + used, size - 1 - used);
                if (got == 0) break;
                used += got;
            }
            out[used] = 0;
        }
    }
    return finish(0);
}

i32 CSpamc::GetScore(char* out, u32 size, float* score) {
    i32 rc = ReadResult(out, size);
    // Written on failure too, so rc has to be checked before the score is used; for learning
    // commands it is the status code divided by 10.
    if (score) *score = float(m_score) / 10.0f;
    return rc;
}

i32 CSpamc::Report(const CCfgTree* section, CMyStream* mail, CMyStream* report, CLoadBalanceList* servers) {
    if (section == nullptr || mail == nullptr || report == nullptr) return 0;
    char server[64];
    CopyField(server, sizeof(server), section->GetString("hostname", ""));
    if (!ConnectTo(server, servers, true)) return 0;
    u64 position = mail->Seek(0, 1);
    u64 size = mail->GetSize();
    u64 length = size >= position ? size - position : 0;
    const char* clientInfo = section->GetString("clientinfo", "");
    const char* user = section->GetString("username", "");
    char header[512];
    // The caps of 30 and 62 characters equal what CopyField keeps in SpamcSettings. With them the
    // header stays below 160 bytes, so n cannot pass the buffer.
    int n = snprintf(header, sizeof(header), "REPORT %.30s\r\n", *clientInfo ? clientInfo : "SPAMC/1.2");
    // Here the length is sent only for the word "yes" and is off by default, the reverse of
    // SpamcSettings::Load.
    if (strcasecmp(section->GetString("sendcontentlength", "no"), "yes") == 0)
        n += snprintf(header + n, sizeof(header) - n, "Content-length: %llu\r\n", static_cast<unsigned long long>(length));
    if (*user) n += snprintf(header + n, sizeof(header) - n, "User: %.62s\r\n", user);
    n += snprintf(header + n, sizeof(header) - n, "\r\n");
    if (Write(header, u32(n)) != u32(n) || CopyBlocks(mail, this, length) != length) {
        Close();
        return 0;
    }
    // Closes only the sending side: the server sees the end of the mail while its answer can still
    // be read.
    shutdown(GetSocket(), SHUT_WR);
    if (!ReadAnswerLine()) {
        Close();
        return 0;
    }
    const char* blank = strpbrk(m_line, " \t");
    if (strncasecmp(m_line, "SPAMD", 5) != 0 || blank == nullptr) {
        ReportError(kLogWarn, "spamc: host sends a unknown answer (%s)", m_line);
        Close();
        return 0;
    }
    if (strtol(blank + 1, nullptr, 10) != 0) {
        ReportError(kLogWarn, "spamc: host sends a error codes (%s)", m_line);
        Close();
        return 0;
    }
    // The largest count means until the connection ends, so whatever follows the status line,
    // remaining header lines included, goes into report.
    u64 copied = CopyBlocks(this, report, ~u64(0));
    (void)copied;
    Close();
    return 1;
}
