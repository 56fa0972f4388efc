#pragma once
// One log: a text file that receives one line per entry, filtered by a type
// mask, with copies to up to five extra handles, to the system log (local or
// a remote syslog server) and to remote log receivers over UDP and TCP. The
// file is rotated by date or size, trimmed in place, and rotated files can be
// handed to a compress command (LogRotation.cpp).
//
// Message texts may carry outside input: control bytes in them (CR, LF and
// the rest) are written as escapes, so a logged value never forges a line.
// Any thread may write; the file, the settings and the rotation are guarded
// by the object's recursive lock.

#include <cstdarg>

#include "core/sync/CMyThreadSave.h"
#include "core/winport/WinTypes.h"
#include "streams/log/LogTcpSender.h"

class CCfgTree;
class FString;

// Entry type masks.
constexpr u32 LOGT_ALERT = 0xf;
constexpr u32 LOGT_WARN = 0xf0;
constexpr u32 LOGT_INFO = 0xf00;
constexpr u32 LOGT_DBG = 0xf000;
constexpr u32 LOGT_SYS = 0xf0000;

// Flags of CZvLogFile.
constexpr u32 LOGF_TYPES = 0x1;      // lines carry the five-character tag
constexpr u32 LOGF_TRIM = 0x2;       // at the size limit the file is trimmed
constexpr u32 LOGF_ROTATE = 0x4;     // at the size limit the file is rotated
constexpr u32 LOGF_COMPRESS = 0x20;  // rotated files are compressed
constexpr u32 LOGF_DAILY = 0x100;    // rotation at the first entry of a new day
constexpr u32 LOGF_WEEKLY = 0x200;   // ... of a new day that is a Sunday
constexpr u32 LOGF_MSEC = 0x800;     // the time stamp carries milliseconds

// Longest message text of one entry, in characters.
constexpr u32 kLogMessageMax = 8191;

// The clock a log reads its local time from.
typedef void (*LogClockFn)(SYSTEMTIME* now);

class CZvLogFile : public CMyThreadSave {
public:
    static constexpr u32 kExtraHandles = 5;
    static constexpr u32 kPathSize = 260;

    // Every type, flags 0, limit 1048576 bytes, no file, no syslog, no
    // receivers.
    CZvLogFile();
    ~CZvLogFile() override;

    // Applies all settings; always true. path null or of 259 characters or
    // more: no file. syslogHost null: no syslog; "local": the local system
    // log; else "host[:port]" (514). udpHost and tcpHost: "host[:port]"
    // (23968), null for none; a host that does not resolve switches off only
    // its own receiver. The file is reopened when the path changed (any
    // case), or the open file was deleted or moved away.
    bool Setup(u32 typeMask, u32 flags, const char* path, u64 sizeLimit, const char* compressCommand,
               const char* syslogHost, u32 syslogFacility, const char* udpHost, const char* tcpHost,
               u32 tcpSendTimeoutMs, u32 tcpRetryPauseMs);

    // Reads maxsize, types, overflow, timespan, path, cmd_compress and the
    // syslog, zvlog and zvlogtcp sub-sections of node and applies them with
    // Setup, the flags added to the given ones; its result. A null node:
    // every type, the given flags, no file, a limit of 8388608 bytes.
    bool LoadConfig(CCfgTree* node, u32 flags);

    // (Re)opens the file at path (cut to 259 characters), creating it and its
    // directory when missing; "" leaves the log without a file.
    void OpenFile(const char* path);
    void CloseFile();

    void Print(u32 type, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void PrintV(u32 type, const char* format, va_list args);
    // One entry with the string's text ("" for a string without buffer).
    void PrintString(u32 type, const FString& text);
    // Formats and delivers one entry, unless type is not 0 and misses the
    // type mask.
    void WriteEntryV(u32 type, const char* format, va_list args);
    // Writes one finished line (rotating or trimming first when due) to the
    // file and the extra handles. A line the file cannot take whole (disk
    // full) is cut off again and counted; the first such failure is reported
    // to the local system log and standard error, and so is the count of
    // lost lines once a line is written again.
    void WriteLine(const char* text, u32 length, const SYSTEMTIME* entryTime);

    // Extra handle 0 becomes standard output.
    void SetConsoleOutput();
    // The log's name: identity in the local system log and tag of remote
    // syslog lines (cut to 127 characters). Set it before Setup.
    void SetName(const char* name);
    const char* Name() const { return m_name; }
    // Replaces the path (cut to 259 characters) without opening or closing
    // anything: the open file, if any, stays the one written to.
    void SetPathOnly(const char* path);
    // The clock for time stamps and rotation; null restores GetLocalTime.
    void SetClock(LogClockFn clock);

    // Renames the current file to its dated name (or copies and empties it
    // when it cannot be renamed), starts the compress command on a renamed
    // file when flag 0x20 is set, and reopens the path.
    void Rotate();
    // Drops the oldest nine tenths of the size limit from the front of the
    // file, cutting behind a line feed. The move is journaled: a kill midway
    // is finished at the next trim or open of the log (LogTrimJournal.h).
    void TrimOldest();

    const char* Path() const { return m_path; }
    u64 Size() const { return m_size; }
    u64 SizeLimit() const { return m_sizeLimit; }
    u32 TypeMask() const { return m_typeMask; }
    u32 Flags() const { return m_flags; }
    u32 TcpSendTimeout() const { return m_tcpSendTimeout; }
    u32 TcpRetryPause() const { return m_tcpRetryPause; }
    // TCP packets dropped so far (receiver slow, away or queue full).
    u64 TcpDropped() const { return m_tcp.Dropped(); }
    u64 TcpSent() const { return m_tcp.Sent(); }

private:
    // Date and size steps before a line is written; under the lock.
    void RotateIfDue(const SYSTEMTIME* entryTime);
    // Starts the compress command on a rotated file; detached.
    void StartCompress(const char* rotatedName);
    void Now(SYSTEMTIME* now) const;
    void ReportWriteFailure(int error);
    void ReportWriteResumed();
    // The line that goes in front of the first line written after lost ones.
    void LostLinesNote(const SYSTEMTIME* entryTime, FString* note) const;

    char m_path[kPathSize] = {};
    i32 m_syslogAddr = 0;       // -1 local system log, 0 none
    i32 m_syslogFacility = 1;
    u32 m_syslogPort = 0;
    u32 m_udpPort = 0;
    i32 m_udpAddr = 0;
    u32 m_tcpPort = 0;
    i32 m_tcpAddr = 0;
    u32 m_tcpSendTimeout = 2000;
    u32 m_tcpRetryPause = 10000;
    u64 m_size = 0;
    u64 m_lostLines = 0;  // lines the file could not take since the last success
    int m_lostError = 0;  // why the first of them could not be written
    u64 m_sizeLimit = 1048576;
    SYSTEMTIME m_openTime = {};
    // The date of the last rotated name and the number to try next for it
    // (0 the plain name): a rotation looks at one or two names, however many
    // rotated files of that date exist.
    SYSTEMTIME m_rotatedDate = {};
    u32 m_rotationNext = 0;
    u32 m_typeMask = 0xffffffffu;
    u32 m_flags = 0;
    SYSTEMTIME m_lastEntryTime = {};
    HANDLE m_file = INVALID_HANDLE_VALUE;
    HANDLE m_extra[kExtraHandles];
    char* m_compressCommand = nullptr;
    char m_name[128] = {};
    LogClockFn m_clock = nullptr;
    CLogTcpSender m_tcp;
};
