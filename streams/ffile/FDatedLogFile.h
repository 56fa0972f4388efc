#pragma once
// One dated debug log file: "<directory><yyyymmdd><base name>.log", a new
// file each local day, moved aside to "<directory><yyyymmdd>-<hhmmss><base
// name>.log" when it reaches its maximum size. The registry owns these files
// and maps log names to them; several names may share one file.
//
// Any thread may write. Lines are formatted outside the file's mutex; the
// mutex covers rotation, reopening and the one write() of each call, so the
// lines of one call are never interleaved with another's. Nothing is
// buffered: a line reaches the file at once. Files are created with mode 0600
// (they can hold hex dumps of network traffic).

#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"
#include "streams/ffile/FFile.h"
#include "streams/ffile/FLogSettings.h"

class FDatedLogFile {
public:
    // Where the local time comes from; GetLocalTime unless a test sets one.
    using LocalTimeSource = void (*)(SYSTEMTIME* now);

    // A file for baseName ("gw", "global", ...) with a copy of settings;
    // nothing is opened before the first line. Throws FX_ObjectCreate when
    // the mutex cannot be made.
    FDatedLogFile(const char* baseName, const FLogSettings& settings);
    ~FDatedLogFile() = default;

    FDatedLogFile(const FDatedLogFile&) = delete;
    FDatedLogFile& operator=(const FDatedLogFile&) = delete;

    // Takes the new settings unless they equal the file's own. A file that
    // has written before and stays on is reopened with them at once; when
    // that fails it is reopened with its old settings, and when that fails
    // too, settings.level is set to 0 (settings is the registry's record:
    // later files then start switched off). On failure the first
    // FLogException is thrown and the file keeps its old settings. Level 0
    // closes the file.
    void ApplySettings(FLogSettings& settings);

    // Writes text as log lines: it is split at LF (empty pieces skipped, a
    // CR at a line's end dropped); the first line gets the prefix
    // "yyyy-mm-dd hh:mm:ss tttttttt " (local time, calling thread's kernel
    // id in 8 hex digits), every further line 29 blanks; each ends with CR
    // LF. Moves the file aside first when it has reached its maximum size,
    // and opens the day's file when the date changed. Nothing happens at
    // level 0. Throws FLogException when a file cannot be opened; a failed
    // write loses its lines without notice.
    void WriteLogLine(const void* text, u32 length);
    void WriteLogLine(const FString& text) { WriteLogLine(text.Data(), text.Length()); }

    // 0: off. Read without the mutex.
    u32 GetLevel() const { return __atomic_load_n(&m_settings.level, __ATOMIC_RELAXED); }
    const FString_G& GetBaseName() const { return m_baseName; }
    // True when the base name equals text exactly.
    bool HasBaseName(const char* text) const;
    // A copy of the file's settings, taken under its mutex.
    void GetSettings(FLogSettings& out);

    // Names mapped to this file; kept by the registry under its own mutex.
    u32 AddUser() { return ++m_users; }
    u32 DropUser() { return --m_users; }

    // ((year - 1900) * 12 + month - 1) * 31 + day - 1, and back.
    static u32 DayNumber(const SYSTEMTIME& date);
    static void DayNumberToDate(u32 dayNumber, u32* year, u32* month, u32* day);

    // Test hook: the clock of every dated log file; null restores GetLocalTime.
    static void SetLocalTimeSource(LocalTimeSource source);

private:
    // Closes the file and opens the dated file of the current day number
    // with settings, appending at its end. Throws FLogException("Failed to
    // open logfile '%s'").
    void OpenDatedLog(const FLogSettings& settings);
    // name = directory + "yyyymmdd" of the current day number; then the base
    // name and ".log" when withExtension.
    void FormatDatedName(FString_G& name, const FString_G& directory, bool withExtension);
    // Makes sure the settings' directory can take files (creating it when
    // needed) and opens name for writing.
    bool OpenPath(const char* name, const FLogSettings& settings);
    // Closes the full file and moves it to the name with the time of day,
    // never over an earlier one, then starts a new dated file.
    void MoveAsideAndReopen(const SYSTEMTIME& now);
    // Stores a copy of settings; the level last, atomically, for the
    // unlocked readers.
    void StoreSettings(const FLogSettings& settings);

    FFile m_file;
    FLogSettings m_settings;
    FMutex m_mutex;
    FString_G m_baseName;
    u32 m_dayNumber = 0;  // 0 before the first line
    u32 m_users = 0;
    u64 m_bytesWritten = 0;
};
