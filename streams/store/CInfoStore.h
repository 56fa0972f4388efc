#pragma once
// CInfoStore: the service's persistent scratch store, vxstore.dat in the
// store directory. One text file in the configuration format, kept in memory
// as a line tree and written back when it has changed: the system facts
// under "global", the message identity counter under "runtime/message_id",
// found viruses under "virusfound" and the state other units record there.
//
// The file is the service's own; a damaged (unbalanced) file is discarded.
// Saving writes a temporary file, flushes it and renames it over the old
// one, so a crash leaves the old store or the new one.
//
// Every operation takes the store's recursive lock, except SetValueF inside
// a section the calling thread opened with OpenNodeF (it holds the lock).

#include <cstdarg>

#include "core/containers/CMyHashTable.h"
#include "core/containers/CMyStringListT.h"
#include "core/sync/CMyThreadSave.h"
#include "core/winport/WinTypes.h"

class CInfoStore;
class CZvLogFile;

// The store file's name in the store directory.
constexpr const char* kInfoStoreFileName = "vxstore.dat";

// Message identities for received mails and the service's own mails. Blocks
// of identities are reserved in the store (saved before any of them is
// handed out), so an identity is never handed out twice, also after a crash
// and a restart.
class CMessageIdCounter {
public:
    explicit CMessageIdCounter(CInfoStore* store) : m_store(store) {}

    // Continues from "runtime/message_id" of the store (hexadecimal), or from
    // a random number when it is missing. CInfoStore::Load calls it.
    void Init();
    // The next identity. Takes no lock of its own, except for every 256th
    // identity from the start, whose thread stores a new ceiling (identity +
    // 512) and saves the store. No identity is handed out before the file
    // holds a ceiling above it: threads past the saved ceiling wait for the
    // next reservation, and while the store file cannot be written they
    // keep waiting. Call only after Init.
    u32 Next();

private:
    // Stores and saves the ceiling unless a higher one is saved already,
    // then raises the limit; retries until the save succeeds. Takes the
    // store's lock.
    void Reserve(u32 ceiling);

    CInfoStore* m_store;
    // Identities below the limit are covered by the value in the store file.
    volatile u32 m_limit = 0;
    volatile u32 m_counter = 0;
    // The first identity after Init.
    u32 m_base = 0;
};

class CInfoStore : public CMyThreadSave {
public:
    static constexpr i64 kLineLimit = 20000;
    // Size of GetValueF's output buffer.
    static constexpr u32 kValueSize = 8192;

    // Empty: no path, counts 0, an empty variable table of 1024 buckets
    // (names without regard to case), no log.
    CInfoStore();
    ~CInfoStore() override;

    // The log for the store's warnings ("infostore is not valid") and notes;
    // null (the default) writes none. The service passes its global log.
    void SetLog(CZvLogFile* log) { m_log = log; }

    // Reads the store file at path (null or "": none; a missing file gives an
    // empty store). A store that cannot be read (not a regular file, NUL or
    // control bytes, sections that do not balance, as in a truncated file)
    // is renamed aside to "<path>.<yyyymmdd-hhmmss>" with the warning
    // "infostore is not valid: ..." and the store starts empty. Writes the
    // system variables lower-cased into the section global and sets up the
    // message counter. Writes no store file.
    void Load(const char* path);

    // The value at the path (a printf-style format) into out (kValueSize
    // bytes); false with out empty when it is missing.
    bool GetValueF(char* out, const char* path, ...) __attribute__((format(printf, 3, 4)));
    // Sets a value, creating missing sections, and counts a change; true when
    // a line was set. Inside a section this thread opened with OpenNodeF,
    // path formats a name within that section instead: the search starts at
    // the line set last and goes forward only.
    bool SetValueF(const char* value, const char* path, ...) __attribute__((format(printf, 3, 4)));
    // Keeps version as the known version of the module name (the value
    // "modules/<name>") when it differs from the one kept, without regard to
    // case. True when it replaced a version kept before: the module was
    // updated. The first version kept, on a fresh installation, is no
    // update. previous (kValueSize bytes) receives the version kept before,
    // "" when none.
    bool KeepModuleVersion(const char* name, const char* version, char* previous);
    // Takes the lock and opens the section at path (all segments sections,
    // created when missing; depth is its nesting depth) for SetValueF. True
    // with the lock held until CloseNode; false with the lock released.
    bool OpenNodeF(u32 depth, const char* path, ...) __attribute__((format(printf, 3, 4)));
    // Closes the section this thread opened: trims, counts a change and
    // releases the lock. Does nothing for a thread that has none open.
    void CloseNode();

    // Writes the store file through a temporary file that is flushed and
    // renamed over it. True, and the changes count as saved, when that
    // worked; false, with the old file left as it was and the changes still
    // unsaved, when it failed or there is no path.
    bool Save();
    // Save when changes were counted since the last save; true otherwise.
    bool SaveIfChanged();

    // With kLineLimit lines or more: drops the oldest "virusfound" sections
    // (all of "virusfound" when there are nine or fewer). Lock held.
    void TrimmStore();

    // The system variables written into "global" at Load (SetSystemVariables
    // fills them). Not locked: fill before Load, on one thread.
    CMyHashTable& SystemVariables() { return m_variables; }
    // The text, one node per line; hold the lock while reading it.
    CMyStringListT& Lines() { return m_lines; }
    const char* Path() const { return m_path; }
    // Raised by every change made through the store's operations.
    u32 ChangeCount() const { return __atomic_load_n(&m_changeCount, __ATOMIC_ACQUIRE); }
    CMessageIdCounter& MessageIds() { return m_messageIds; }

private:
    friend class CMessageIdCounter;

    void CountChange() { __atomic_add_fetch(&m_changeCount, 1, __ATOMIC_ACQ_REL); }
    // The absolute form of SetValueF.
    bool SetValueAtPathV(const char* value, const char* path, va_list args);
    bool SetValueAtPathF(const char* value, const char* path, ...) __attribute__((format(printf, 3, 4)));
    bool WriteStoreFile();
    // Reads m_path into the lines; false when it exists but is not a sound
    // store (the lines are then to be dropped).
    bool ReadStoreFile();
    void Log(u32 type, const char* format, ...) __attribute__((format(printf, 3, 4)));

    i64 m_lineLimit = kLineLimit;
    u32 m_changeCount = 0;
    u32 m_savedCount = 0;
    u32 m_openDepth = 0;
    CMyStringListT::Node* m_openNode = nullptr;
    // Kernel thread id of the thread that has the section open.
    u32 m_openThread = 0;
    char* m_path;
    CMyStringListT m_lines;
    CMyHashTable m_variables;
    CMessageIdCounter m_messageIds{this};
    CZvLogFile* m_log = nullptr;
};

// The store of the process, built before main; the service loads it at
// start-up from the store directory plus kInfoStoreFileName.
extern CInfoStore g_infoStore;
