/*
 * Appends time-stamped text to one log file per calendar day and sets a file aside once it reaches
 * a size limit. WriteLogLine formats its text first, then under the mutex rotates, switches day
 * and writes, in that order. m_dayNumber decides the file's name and m_bytesWritten tracks its
 * size, which OpenDatedLog reloads from the file. ApplySettings swaps the settings under the same
 * mutex; a log that cannot be opened surfaces as FLogException from either call.
 */
#include "streams/ffile/FDatedLogFile.h"

#include <cstdio>
#include <cstring>

#include "core/winport/ThreadClock.h"
#include "streams/ffile/FLogException.h"
#include "streams/ffile/FMutexHold.h"
#include "streams/ffile/FilePathHelpers.h"

namespace {

// 10 + 1 + 8 + 1 + 8 + 1 bytes. The static_assert ties only the indent to this width, so a change
// to the prefix format must be carried over here by hand.
constexpr u32 kPrefixWidth = 29;  // "yyyy-mm-dd hh:mm:ss tttttttt "
constexpr u32 kMaxRotationSuffix = 1000;

FDatedLogFile::LocalTimeSource g_localTime = nullptr;

void ReadLocalTime(SYSTEMTIME* now) {
    // Loaded once, so the pointer tested is the one called even if another thread changes the
    // source meanwhile.
    FDatedLogFile::LocalTimeSource source = __atomic_load_n(&g_localTime, __ATOMIC_ACQUIRE);
    if (source != nullptr)
        source(now);
    else
        GetLocalTime(now);
}

} // namespace

FDatedLogFile::FDatedLogFile(const char* baseName, const FLogSettings& settings) {
    m_baseName.SetCStr(baseName);
    StoreSettings(settings);
}

bool FDatedLogFile::HasBaseName(const char* text) const {
    return m_baseName.Compare(text, static_cast<u32>(std::strlen(text))) == 0;
}

void FDatedLogFile::SetLocalTimeSource(LocalTimeSource source) {
    __atomic_store_n(&g_localTime, source, __ATOMIC_RELEASE);
}

// Counts every month as 31 days: numbers have gaps, but DayNumberToDate can undo them. 2024-03-15
// gives (124 * 12 + 2) * 31 + 14 = 46204. The year must be 1900 or later.
u32 FDatedLogFile::DayNumber(const SYSTEMTIME& date) {
    return ((u32(date.wYear) - 1900) * 12 + date.wMonth - 1) * 31 + date.wDay - 1;
}

void FDatedLogFile::DayNumberToDate(u32 dayNumber, u32* year, u32* month, u32* day) {
    *year = dayNumber / 372 + 1900;
    *month = (dayNumber / 31) % 12 + 1;
    *day = dayNumber % 31 + 1;
}

void FDatedLogFile::StoreSettings(const FLogSettings& settings) {
    m_settings.directory = settings.directory;
    m_settings.maximumSize = settings.maximumSize;
    __atomic_store_n(&m_settings.level, settings.level, __ATOMIC_RELAXED);
}

void FDatedLogFile::GetSettings(FLogSettings& out) {
    FMutexHold hold(m_mutex);
    out.directory = m_settings.directory;
    out.level = m_settings.level;
    out.maximumSize = m_settings.maximumSize;
}

bool FDatedLogFile::OpenPath(const char* name, const FLogSettings& settings) {
    FString_G directory(settings.directory);
    directory.NormalizeSlashes(3);
    if (!ProbeDirectoryWritable(directory.CStr())) {
        MakeDirectoryLevels(directory.CStr());
        if (!ProbeDirectoryWritable(directory.CStr())) return false;
    }
    return m_file.Open(name, FFile::kWrite | FFile::kCreateIfMissing, 0600);
}

// Uses the day in m_dayNumber, not the clock, and adds no separator, so directory must end in one.
// For base name "app" the file is "20240315app.log", and rotation makes it
// "20240315-143005app.log".
void FDatedLogFile::FormatDatedName(FString_G& name, const FString_G& directory, bool withExtension) {
    u32 year, month, day;
    DayNumberToDate(m_dayNumber, &year, &month, &day);
    FString_G path(directory);
    name.Format("%s%i%02i%02i", path.CStr(), int(year), int(month), int(day));
    if (withExtension) name.AppendFormat("%s.log", m_baseName.CStr());
}

void FDatedLogFile::OpenDatedLog(const FLogSettings& settings) {
    m_file.Close();
    FString_G name;
    FormatDatedName(name, settings.directory, true);
    if (!OpenPath(name.CStr(), settings)) {
        FString_G message;
        message.Format("Failed to open logfile '%s'", name.CStr());
        throw FLogException(message);
    }
    // A file left from earlier the same day is continued at its end, and its old content counts
    // toward the size limit.
    u64 end = m_file.GetSize();
    m_file.SetPositions(end);
    m_bytesWritten = end;
}

void FDatedLogFile::MoveAsideAndReopen(const SYSTEMTIME& now) {
    m_file.Close();
    FString_G current;
    FormatDatedName(current, m_settings.directory, true);
    // A second rotation within the same second must not replace the first
    // one's file: later ones get "-1", "-2", ... after the time.
    FString_G target;
    // A nonzero result ends the search. If every name fails, the reopen below continues the full
    // file.
    for (u32 n = 0; n < kMaxRotationSuffix; n++) {
        FormatDatedName(target, m_settings.directory, false);
        target.AppendFormat("-%02i%02i%02i", int(now.wHour), int(now.wMinute), int(now.wSecond));
        if (n > 0) target.AppendFormat("-%u", n);
        target.AppendFormat("%s.log", m_baseName.CStr());
        if (RenameNoReplace(current.CStr(), target.CStr()) != 0) break;
    }
    OpenDatedLog(m_settings);
}

void FDatedLogFile::WriteLogLine(const void* text, u32 length) {
    if (GetLevel() == 0) return;
    SYSTEMTIME now;
    ReadLocalTime(&now);

    // Format every line before taking the mutex.
    FString lines;
    const u8* p = static_cast<const u8*>(text);
    const u8* end = p + length;
    bool first = true;
    while (p < end) {
        const u8* lf = static_cast<const u8*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const u8* stop = lf != nullptr ? lf : end;
        u32 n = static_cast<u32>(stop - p);
        if (n > 0 && p[n - 1] == '\r') n--;
        // Empty lines are dropped: "a\r\n\r\nb" becomes a prefixed "a" and an indented "b".
        if (n > 0) {
            if (first) {
                lines.AppendFormat("%i-%02i-%02i %02i:%02i:%02i %08x ", int(now.wYear), int(now.wMonth),
                                   int(now.wDay), int(now.wHour), int(now.wMinute), int(now.wSecond),
                                   GetCurrentThreadId());
                first = false;
            } else {
                static constexpr char kIndent[] = "                             ";
                static_assert(sizeof(kIndent) == kPrefixWidth + 1, "the indent is as wide as the prefix");
                lines.Append(kIndent, kPrefixWidth);
            }
            lines.Append(p, n);
            lines.Append("\r\n", 2);
        }
        if (lf == nullptr) break;
        p = lf + 1;
    }
    if (lines.IsEmpty()) return;

    FMutexHold hold(m_mutex);
    // Tests the size before this text is added, so a file may end up past the limit; 0 means no
    // limit. It comes before the day switch, while m_dayNumber still names the full file.
    if (m_settings.maximumSize != 0 && m_bytesWritten >= m_settings.maximumSize) MoveAsideAndReopen(now);
    u32 today = DayNumber(now);
    if (today != m_dayNumber) {
        // Set first because OpenDatedLog builds the name from it. If the open throws, this branch
        // does not retry until the day changes.
        m_dayNumber = today;
        OpenDatedLog(m_settings);
    }
    m_file.Write(lines.Data(), lines.Length());
    m_bytesWritten += lines.Length();
}

void FDatedLogFile::ApplySettings(FLogSettings& settings) {
    if (m_settings.SameAs(settings)) return;
    FMutexHold hold(m_mutex);
    // While m_dayNumber is 0 there is no dated file to reopen; WriteLogLine opens it later from
    // the stored settings.
    if (settings.level != 0 && m_dayNumber != 0) {
        try {
            OpenDatedLog(settings);
        } catch (FLogException&) {
            try {
                OpenDatedLog(m_settings);
            } catch (FLogException&) {
                // Neither works: the debug logs go off for files made from
                // now on; this one stays closed until the next day or the
                // next configuration.
                settings.level = 0;
            }
            // Rethrows the failure of the new settings; StoreSettings is skipped, so m_settings
            // keeps the old values.
            throw;
        }
    }
    if (settings.level == 0) m_file.Close();
    StoreSettings(settings);
}
