#include "streams/log/CZvLogFile.h"

#include <errno.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/text/CodecChars.h"
#include "core/strings/FString.h"
#include "core/sync/WinportStore.h"
#include "core/text/MyPrintf.h"
#include "core/winport/FileHandles.h"
#include "core/winport/SystemInfo.h"
#include "core/winport/TempNames.h"
#include "core/winport/TextHelpers.h"
#include "core/winport/ThreadClock.h"
#include "core/netbase/HostResolve.h"
#include "core/netbase/SyslogMessage.h"
#include "core/text/ControlEscape.h"
#include "core/netbase/UdpDatagram.h"
#include "streams/log/LogTrimJournal.h"
#include "streams/log/RemoteLogPacket.h"

namespace {

// The formatted message and the finished line of one entry.
struct EntryText {
    char raw[kLogMessageMax + 1];
    char line[kLogMessageMax + 64];
};

// Each thread keeps one EntryText, so that a busy log (the access log writes
// a line per request) takes nothing from the heap per entry. An entry written
// while the thread's own is in use (a log written from within another) gets
// one of its own from the heap. A thread's EntryText is freed when the thread
// ends (a key's destructor); the main thread's stays for the logs written by
// exit handlers.
thread_local EntryText* t_entryText = nullptr;
thread_local bool t_entryTextBusy = false;
pthread_key_t g_entryTextKey;
bool g_entryTextKeyMade = false;
pthread_once_t g_entryTextOnce = PTHREAD_ONCE_INIT;

// A destructor that runs after this one and writes a log gets a new one.
void FreeEntryText(void* text) {
    free(text);
    t_entryText = nullptr;
}

void MakeEntryTextKey() { g_entryTextKeyMade = pthread_key_create(&g_entryTextKey, FreeEntryText) == 0; }

// The thread's EntryText, null when it is in use or there is no memory.
EntryText* TakeThreadEntryText() {
    if (t_entryTextBusy) return nullptr;
    if (t_entryText == nullptr) {
        pthread_once(&g_entryTextOnce, MakeEntryTextKey);
        if (!g_entryTextKeyMade) return nullptr;
        EntryText* text = static_cast<EntryText*>(malloc(sizeof(EntryText)));
        if (text == nullptr) return nullptr;
        if (pthread_setspecific(g_entryTextKey, text) != 0) {
            free(text);
            return nullptr;
        }
        t_entryText = text;
    }
    t_entryTextBusy = true;
    return t_entryText;
}

constexpr u16 kSyslogPort = 514;
constexpr u16 kReceiverPort = 23968;

struct TypeRow {
    u32 mask;
    const char* tag;
    int level;
};

// Tested in this order: the first row whose mask meets the type wins.
constexpr TypeRow kTypes[] = {
    {LOGT_ALERT, "alert", 1}, {LOGT_WARN, "warn ", 4}, {LOGT_SYS, "sys  ", 5},
    {LOGT_INFO, "info ", 6},  {LOGT_DBG, "dbg  ", 7},
};

const TypeRow& RowFor(u32 type) {
    static constexpr TypeRow kNone = {0, "     ", 6};
    for (const TypeRow& row : kTypes)
        if ((row.mask & type) != 0)
            return row;
    return kNone;
}

int Descriptor(HANDLE h) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}

bool IsHandle(HANDLE h) {
    return h != INVALID_HANDLE_VALUE && h != nullptr;
}

// Opened for appending: the service, its watchdog and the tools write some
// logs at once, and every line must land at the file's end of that moment,
// never at a stale offset of this process on top of another's lines.
HANDLE OpenLogHandle(const char* path) {
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (IsHandle(file) && !SetAppendMode(file, true)) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// Creates the directory part of path (up to its last "/") with its parents.
void CreateParentDirectories(const char* path) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr || slash == path)
        return;
    char directory[CZvLogFile::kPathSize];
    const size_t length = static_cast<size_t>(slash - path);
    if (length >= sizeof directory)
        return;
    memcpy(directory, path, length);
    directory[length] = 0;
    CreateDirectoryTree(directory);
}

} // namespace

CZvLogFile::CZvLogFile() : CMyThreadSave(true) {
    for (HANDLE& h : m_extra)
        h = INVALID_HANDLE_VALUE;
    GetLocalTime(&m_openTime);
    m_lastEntryTime = m_openTime;
}

CZvLogFile::~CZvLogFile() {
    CloseFile();
    free(m_compressCommand);
}

void CZvLogFile::Now(SYSTEMTIME* now) const {
    if (m_clock != nullptr)
        m_clock(now);
    else
        GetLocalTime(now);
}

void CZvLogFile::SetClock(LogClockFn clock) {
    m_clock = clock;
}

void CZvLogFile::SetName(const char* name) {
    MySnprintf(m_name, sizeof m_name, "%s", name == nullptr ? "" : name);
}

void CZvLogFile::SetPathOnly(const char* path) {
    const bool locked = Lock();
    MySnprintf(m_path, sizeof m_path, "%s", path == nullptr ? "" : path);
    m_rotatedDate = {};
    if (locked) Unlock();
}

void CZvLogFile::SetConsoleOutput() {
    m_extra[0] = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE)));
}

bool CZvLogFile::Setup(u32 typeMask, u32 flags, const char* path, u64 sizeLimit, const char* compressCommand,
                       const char* syslogHost, u32 syslogFacility, const char* udpHost, const char* tcpHost,
                       u32 tcpSendTimeoutMs, u32 tcpRetryPauseMs) {
    char newPath[kPathSize] = {};
    if (path != nullptr && strlen(path) < kPathSize - 1) {
        strcpy(newPath, path);
        BackslashesToSlashes(newPath);
    }

    i32 syslogAddr = 0;
    u16 syslogPort = 0;
    if (syslogHost != nullptr) {
        if (strcasecmp(syslogHost, "local") == 0) {
            openlog(m_name, LOG_CONS, LOG_DAEMON);
            syslogAddr = -1;
        } else {
            u32 addr = 0;
            if (ResolveHostIPv4(syslogHost, htons(kSyslogPort), &addr, &syslogPort))
                syslogAddr = static_cast<i32>(addr);
        }
    }
    u32 udpAddr = 0;
    u16 udpPort = 0;
    if (udpHost == nullptr || !ResolveHostIPv4(udpHost, htons(kReceiverPort), &udpAddr, &udpPort))
        udpAddr = 0;
    u32 tcpAddr = 0;
    u16 tcpPort = 0;
    if (tcpHost == nullptr || !ResolveHostIPv4(tcpHost, htons(kReceiverPort), &tcpAddr, &tcpPort))
        tcpAddr = 0;

    const bool locked = Lock();
    m_tcpAddr = static_cast<i32>(tcpAddr);
    m_tcpPort = tcpPort;
    if (tcpAddr != 0) {
        m_tcpSendTimeout = tcpSendTimeoutMs < 10 ? 10 : tcpSendTimeoutMs;
        m_tcpRetryPause = tcpRetryPauseMs < 100 ? 100 : tcpRetryPauseMs;
        m_tcp.Start(tcpAddr, tcpPort, m_tcpSendTimeout, m_tcpRetryPause);
    }
    m_typeMask = typeMask;
    m_flags = flags;
    m_sizeLimit = sizeLimit;
    m_syslogFacility = static_cast<i32>(syslogFacility);
    m_syslogAddr = syslogAddr;
    m_syslogPort = syslogPort;
    m_udpAddr = static_cast<i32>(udpAddr);
    m_udpPort = udpPort;
    free(m_compressCommand);
    m_compressCommand = strdup(compressCommand == nullptr ? "" : compressCommand);

    bool reopen = !IsHandle(m_file) || strcasecmp(newPath, m_path) != 0;
    if (!reopen) {
        // A file deleted or moved away while open is made anew.
        struct stat st {};
        struct stat named {};
        reopen = fstat(Descriptor(m_file), &st) != 0 || st.st_nlink == 0 || stat(m_path, &named) != 0 ||
                 named.st_ino != st.st_ino || named.st_dev != st.st_dev;
    }
    if (reopen)
        OpenFile(newPath);
    if (locked)
        Unlock();
    return true;
}

void CZvLogFile::OpenFile(const char* path) {
    const bool locked = Lock();
    char copy[kPathSize];
    MySnprintf(copy, sizeof copy, "%s", path == nullptr ? "" : path);
    if (strcmp(copy, m_path) != 0)
        m_rotatedDate = {};  // the rotated names of another path are unknown
    memcpy(m_path, copy, sizeof m_path);
    Now(&m_lastEntryTime);
    CloseFile();
    m_size = 0;
    if (m_path[0] != 0) {
        m_file = OpenLogHandle(m_path);
        if (!IsHandle(m_file)) {
            CreateParentDirectories(m_path);
            m_file = OpenLogHandle(m_path);
        }
        if (IsHandle(m_file)) {
            // A trim of this log that a kill interrupted is finished first.
            if (LockLogTrim(m_file)) {
                RecoverLogTrim(m_file, m_path);
                UnlockLogTrim(m_file);
            }
            u64 end = 0;
            SetFilePointerEx(m_file, 0, &end, FILE_END);
            m_size = end;
            Now(&m_openTime);
        } else {
            m_file = INVALID_HANDLE_VALUE;
        }
    }
    if (locked)
        Unlock();
}

void CZvLogFile::CloseFile() {
    if (IsHandle(m_file))
        CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
}

void CZvLogFile::Print(u32 type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteEntryV(type, format, args);
    va_end(args);
}

void CZvLogFile::PrintV(u32 type, const char* format, va_list args) {
    WriteEntryV(type, format, args);
}

namespace {
void WriteEntryF(CZvLogFile* log, u32 type, const char* format, ...) __attribute__((format(printf, 3, 4)));
void WriteEntryF(CZvLogFile* log, u32 type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log->WriteEntryV(type, format, args);
    va_end(args);
}
} // namespace

void CZvLogFile::PrintString(u32 type, const FString& text) {
    const char* data = text.Data() == nullptr ? "" : reinterpret_cast<const char*>(text.Data());
    WriteEntryF(this, type, "%.*s", static_cast<int>(text.Length()), data);
}

void CZvLogFile::WriteEntryV(u32 type, const char* format, va_list args) {
    if (type != 0 && (type & m_typeMask) == 0)
        return;
    EntryText* own = TakeThreadEntryText();
    EntryText* text = own != nullptr ? own : static_cast<EntryText*>(malloc(sizeof(EntryText)));
    if (text == nullptr) return;
    char* raw = text->raw;
    char* line = text->line;
    MyVsnprintfUtf8(raw, kLogMessageMax + 1, format == nullptr ? "" : format, args);

    SYSTEMTIME now;
    Now(&now);
    const u32 flags = m_flags;
    const TypeRow& row = RowFor(type);
    int head = (flags & LOGF_MSEC) != 0
                   ? MySnprintf(line, 64, "[%.2d.%.2d.%.4d %.2d:%.2d:%.2d.%.3u]%s ", now.wDay, now.wMonth,
                                now.wYear, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                                (flags & LOGF_TYPES) != 0 ? row.tag : "")
                   : MySnprintf(line, 64, "[%.2d.%.2d.%.4d %.2d:%.2d:%.2d]%s ", now.wDay, now.wMonth, now.wYear,
                                now.wHour, now.wMinute, now.wSecond, (flags & LOGF_TYPES) != 0 ? row.tag : "");
    char* message = line + head;
    const u32 messageLength = EscapeControls(raw, message, kLogMessageMax);
    const u32 lineLength = static_cast<u32>(head) + messageLength;
    // The message stays zero-terminated for the packet and syslog until the
    // line feed is put in its place.
    const bool tcp = m_tcpAddr != 0;
    const bool udp = m_udpAddr != 0;
    u8 packet[RemoteLogPacket::kBufferSize];
    if (tcp || udp) {
        RemoteLogPacket::Init(packet, &now, type);
        RemoteLogPacket::AddItem(packet, "log", message, sizeof packet);
    }

    // Under the lock, so that lines and TCP packets leave in the same order;
    // the post only queues.
    const bool locked = tcp && Lock();
    line[lineLength] = '\n';
    WriteLine(line, lineLength + 1, &now);
    line[lineLength] = 0;
    if (tcp)
        m_tcp.Post(packet, RemoteLogPacket::Length(packet));
    if (locked)
        Unlock();

    if (udp)
        SendUdpDatagram(static_cast<u32>(m_udpAddr), static_cast<u16>(m_udpPort), packet,
                        RemoteLogPacket::Length(packet));
    if (m_syslogAddr == -1) {
        syslog(row.level, "%s", message);
    } else if (m_syslogAddr != 0) {
        if (m_name[0] != 0) {
            char* tagged = static_cast<char*>(malloc(kLogMessageMax + 40));
            if (tagged != nullptr) {
                MySnprintf(tagged, kLogMessageMax + 40, "%.32s: %s", m_name, message);
                SendSyslogMessage(static_cast<u32>(m_syslogAddr), static_cast<u16>(m_syslogPort), &now,
                                  static_cast<u32>(m_syslogFacility), static_cast<u32>(row.level), tagged);
                free(tagged);
            }
        } else {
            SendSyslogMessage(static_cast<u32>(m_syslogAddr), static_cast<u16>(m_syslogPort), &now,
                              static_cast<u32>(m_syslogFacility), static_cast<u32>(row.level), message);
        }
    }
    if (own != nullptr)
        t_entryTextBusy = false;
    else
        free(text);
}

// The log cannot report on itself: the local system log and standard error
// hear of a failed write once, and of the lines lost when writing resumes.
void CZvLogFile::ReportWriteFailure(int error) {
    syslog(LOG_ERR, "log file '%s': write failed (%s) - lines are lost until writing resumes", m_path, strerror(error));
    fprintf(stderr, "log file '%s': write failed (%s) - lines are lost until writing resumes\n", m_path,
            strerror(error));
}

void CZvLogFile::ReportWriteResumed() {
    syslog(LOG_WARNING, "log file '%s': writing resumed, %llu line(s) lost", m_path,
           static_cast<unsigned long long>(m_lostLines));
    fprintf(stderr, "log file '%s': writing resumed, %llu line(s) lost\n", m_path,
            static_cast<unsigned long long>(m_lostLines));
    m_lostLines = 0;
}

void CZvLogFile::LostLinesNote(const SYSTEMTIME* entryTime, FString* note) const {
    SYSTEMTIME now;
    if (entryTime != nullptr) now = *entryTime;
    else Now(&now);
    note->Format("[%.2d.%.2d.%.4d %.2d:%.2d:%.2d] %llu line(s) lost here: the log file could not be written (%s)\n",
                 now.wDay, now.wMonth, now.wYear, now.wHour, now.wMinute, now.wSecond,
                 static_cast<unsigned long long>(m_lostLines), strerror(m_lostError));
}

void CZvLogFile::WriteLine(const char* text, u32 length, const SYSTEMTIME* entryTime) {
    const bool locked = Lock();
    if (IsHandle(m_file)) {
        if (locked) {
            RotateIfDue(entryTime);
        } else {
            static const char kLockError[] = "error locking logfile";
            u32 ignored = 0;
            if (WriteFile(m_file, kLockError, sizeof kLockError - 1, &ignored, nullptr))
                m_size += ignored;
        }
    }
    if (IsHandle(m_file)) {
        // After lost lines, the first line that fits says so in front of
        // it: the reader of the file learns of the gap where it is.
        FString_G withNote;
        if (m_lostLines != 0) {
            LostLinesNote(entryTime, &withNote);
            withNote.Append(text, length);
            text = withNote.CStr();
            length = withNote.Length();
        }
        u32 written = 0;
        errno = 0;
        if (WriteFile(m_file, text, length, &written, nullptr) && written == length) {
            m_size += written;
            if (m_lostLines != 0) ReportWriteResumed();
        } else {
            const int error = errno != 0 ? errno : ENOSPC;
            // A torn line is cut off again: the file holds whole lines only.
            if (written != 0) {
                struct stat st {};
                const int fd = Descriptor(m_file);
                if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(written) &&
                    ftruncate(fd, st.st_size - static_cast<off_t>(written)) == 0)
                    lseek(fd, st.st_size - static_cast<off_t>(written), SEEK_SET);
                else
                    m_size += written;
            }
            if (m_lostLines++ == 0) {
                m_lostError = error;
                ReportWriteFailure(error);
            }
        }
    }
    for (HANDLE h : m_extra) {
        if (IsHandle(h)) {
            u32 ignored = 0;
            WriteFile(h, text, length, &ignored, nullptr);
        }
    }
    if (locked)
        Unlock();
}
