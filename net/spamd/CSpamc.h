#pragma once
// CSpamc: sends a mail to a spamd server over TCP ("SPAMC/1.2") and reads
// the verdict back: spam or not, the score and, on request, the symbols or
// the full report; also the learning and maintenance commands. One object
// carries one exchange (state 0 -> 1 -> 2); a new exchange needs a new
// object.
//
// The server's answer is untrusted: lines are capped at 8192 bytes and
// every copy into the caller's text is bounded by its size. Failures close
// the connection and go to the error callback; nothing is logged here.

#include <cstdarg>

#include "core/winport/WinTypes.h"
#include "net/tcp/CTcpConnection.h"

class CCfgTree;
class CLoadBalanceList;
class CMyStream;

// Settings of one spamd client, read from a configuration section.
struct SpamcSettings {
    u32 maxMailSize = 64 * 1024;  // bytes; 0: no limit
    u32 ioTimeoutMs = 180000;
    u8 useHighPorts = 0;
    u8 omitContentLength = 0;
    char server[64] = {};      // "host[:port]"
    char clientInfo[32] = {};  // replaces "SPAMC/1.2" when set
    char user[64] = {};
    char args[256] = {};       // extra header lines separated by "," or ";"

    // Reads "maxmailsize" (KiB, default 64), "iotimeout" (s, default 180),
    // "usehighports" (default no), "sendcontentlength" (default yes),
    // "hostname", "clientinfo", "username" and "args"; texts are cut to
    // their fields.
    void Load(const CCfgTree* section);
};

class CSpamc : public CTcpConnection {
public:
    enum Command : i32 {
        kCheck, kSymbols, kReport, kLearnSpam, kLearnHam, kForget, kVersion, kStoreConf, kRestart, kDistUpgrade,
        kCommandCount
    };
    enum State : i32 { kIdle = 0, kSending = -1, kSent = 1, kDone = 2, kTooLarge = 3 };

    // Flag bits of a request.
    static constexpr u32 kFlagAutoLearn = 1u << 0;
    static constexpr u32 kFlagCheckEndOfData = 1u << 1;
    static constexpr u32 kFlagEndsWithEndOfData = 1u << 2;
    static constexpr u32 kFlagNoBayes = 1u << 3;
    static constexpr u32 kFlagZeroScoreAsMinusOne = 1u << 30;
    static constexpr u32 kFlagBrokenAsInfo = 1u << 31;

    // Log type masks handed to the callback.
    static constexpr u32 kLogWarn = 0xF0;
    static constexpr u32 kLogInfo = 0xF00;
    static constexpr u32 kLogDebug = 0xF000;

    using ErrorFn = void (*)(void* user, u32 type, const char* format, va_list args);

    CSpamc();
    ~CSpamc() override = default;

    void SetErrorCallback(ErrorFn callback, void* user) {
        m_callback = callback;
        m_user = user;
    }

    // Loads the settings of section (null: 0) and sends the request.
    i32 Send(const CCfgTree* section, CMyStream* mail, CLoadBalanceList* servers, i32 command, u32 flags,
             const char* messageId);
    // Sends the request for the mail from the stream's position to its end:
    // 1 when it went out, 0 otherwise. Only in state 0.
    i32 SendRequest(const SpamcSettings& settings, CMyStream* mail, CLoadBalanceList* servers, i32 command,
                    u32 flags, const char* messageId);
    // Reads the answer: 0 success, -3 unexpected or negative answer, -2 no
    // request was sent, -1 the connection broke. out (size bytes) receives
    // the status line of learning and maintenance commands, the symbols of
    // SYMBOLS or the report of REPORT. Closes the connection (state 2).
    i32 ReadResult(char* out, u32 size);
    // ReadResult, and the score (score field / 10) through score.
    i32 GetScore(char* out, u32 size, float* score);
    // One-shot REPORT of the mail into report: 1 or 0.
    i32 Report(const CCfgTree* section, CMyStream* mail, CMyStream* report, CLoadBalanceList* servers);
    void ReportError(u32 type, const char* format, ...) __attribute__((format(printf, 3, 4)));

    i32 GetState() const { return m_state; }
    // Score times 10 (truncated), or the code of a learning command.
    i32 GetScoreField() const { return m_score; }

private:
    bool ConnectTo(const char* server, CLoadBalanceList* servers, bool plainMessage);
    // Reads one line into m_line; false when the connection gave nothing.
    bool ReadAnswerLine();
    void Fail();

    i32 m_state = kIdle;
    i32 m_command = kCheck;
    u32 m_flags = 0;
    i32 m_score = 0;
    ErrorFn m_callback = nullptr;
    void* m_user = nullptr;
    char m_line[8192];
};

// The command word of index (10 and above: "CHECK").
const char* SpamcCommandName(i32 command);
