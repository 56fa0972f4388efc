/*
 * Maps log names to shared log files under one mutex. GetOrCreate looks for the name's own entry,
 * then scans for a file with the same base name, and makes a file only when both find nothing.
 * Each name entry counts as one user, which lets the destructor delete a shared file exactly once.
 */
#include "streams/ffile/FLogFileRegistry.h"

#include "core/errors/FX_Exceptions.h"
#include "streams/ffile/FMutexHold.h"

namespace {

constexpr u64 kBuckets = 1024;

FDatedLogFile* FileOf(const CMyHashTable::Entry* e) { return static_cast<FDatedLogFile*>(e->value); }

} // namespace

FLogFileRegistry::FLogFileRegistry() {
    if (!m_files.Init(kBuckets, 0, ~u64(0), -1)) throw FX_NoMem();
}

FLogFileRegistry::~FLogFileRegistry() {
    for (CMyHashTable::Entry* e = m_files.GetFirst(); e != nullptr; m_files.GetNext(e)) {
        FDatedLogFile* file = FileOf(e);
        // With two names on one file, the first entry lowers the count to 1 and the second to 0,
        // where the file is deleted.
        if (file->DropUser() == 0) delete file;
    }
    m_files.RemoveAll();
}

FDatedLogFile* FLogFileRegistry::GetOrCreate(const char* name, const char* baseName) {
    // Every lookup takes the lock: an insert may relink a bucket chain or
    // grow the bucket array under a reader that had none.
    FMutexHold hold(m_mutex);
    if (CMyHashTable::Entry* e = m_files.Find(name)) return FileOf(e);

    FDatedLogFile* file = nullptr;
    for (CMyHashTable::Entry* e = m_files.GetFirst(); e != nullptr; m_files.GetNext(e)) {
        if (FileOf(e)->HasBaseName(baseName)) {
            file = FileOf(e);
            break;
        }
    }
    bool made = file == nullptr;
    if (made) file = new FDatedLogFile(baseName, m_settings);
    if (m_files.Set(name, file, 0) == nullptr) {
        // A file found by the scan still belongs to its other names, so only a new one is deleted.
        if (made) delete file;
        throw FX_NoMem();
    }
    file->AddUser();
    return file;
}

void FLogFileRegistry::Configure(u32 level, const char* directory, u64 maximumSize) {
    FMutexHold hold(m_mutex);
    m_settings.directory.SetCStr(directory);
    u32 n = m_settings.directory.Length();
    // The empty case is tested first because index n - 1 would wrap around; an empty directory
    // becomes "/".
    if (n == 0 || (m_settings.directory.Data()[n - 1] != '/' && m_settings.directory.Data()[n - 1] != '\\'))
        m_settings.directory.AppendChar('/');
    m_settings.level = level;
    m_settings.maximumSize = maximumSize;
    for (CMyHashTable::Entry* e = m_files.GetFirst(); e != nullptr; m_files.GetNext(e))
        FileOf(e)->ApplySettings(m_settings);
}

void FLogFileRegistry::GetSettings(FLogSettings& out) {
    FMutexHold hold(m_mutex);
    out.directory = m_settings.directory;
    out.level = m_settings.level;
    out.maximumSize = m_settings.maximumSize;
}
