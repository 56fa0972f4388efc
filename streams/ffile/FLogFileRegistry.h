#pragma once
// The process-wide registry of dated debug log files: one FDatedLogFile per
// base name, and a map from log names ("HTTPgw", "Scanner", ...; compared
// without regard to case) to those files. Names with the same base name
// share one file. Entries are never removed while the process runs, so a
// file pointer handed out stays valid until the registry is destroyed.

#include "core/containers/CMyHashTable.h"
#include "core/sync/FMutex.h"
#include "streams/ffile/FDatedLogFile.h"
#include "streams/ffile/FLogSettings.h"

class FLogFileRegistry {
public:
    // An empty table of 1024 buckets, empty directory, level 0. Throws
    // FX_NoMem when the table cannot be set up, FX_ObjectCreate when the
    // mutex cannot be made.
    FLogFileRegistry();
    // Each name entry drops one user of its file; a file without users is
    // closed and deleted. Then the table goes.
    ~FLogFileRegistry();

    FLogFileRegistry(const FLogFileRegistry&) = delete;
    FLogFileRegistry& operator=(const FLogFileRegistry&) = delete;

    // The file of name. A new name is mapped to the existing file of
    // baseName (compared exactly), or to a new file for baseName made with
    // the current settings; either way that file gains a user. Throws
    // FX_NoMem when memory runs out.
    FDatedLogFile* GetOrCreate(const char* name, const char* baseName);

    // Stores the settings ("/" appended to the directory unless it ends in
    // "/" or "\\") and applies them to every file. When a file cannot take
    // them its FLogException reaches the caller, and the files after it keep
    // their old settings.
    void Configure(u32 level, const char* directory, u64 maximumSize);

    // A copy of the current settings.
    void GetSettings(FLogSettings& out);

private:
    CMyHashTable m_files;  // log name -> FDatedLogFile*
    FLogSettings m_settings;
    FMutex m_mutex;
};

// The registry of the running process. Defined by the service frame, which
// owns it from the first call to the end of the process.
FLogFileRegistry& GetLogFileRegistry();
