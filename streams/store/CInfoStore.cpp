// CInfoStore: loading, editing, trimming and saving the run-time store, and
// the message identity counter it keeps.

#include "streams/store/CInfoStore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/sync/Interlocked.h"
#include "core/winport/DirectorySync.h"
#include "core/text/MyPrintf.h"
#include "core/winport/FileCopyMove.h"
#include "core/winport/FileNames.h"
#include "core/winport/ThreadClock.h"
#include "streams/log/CZvLogFile.h"
#include "streams/stream/CMyStreamHandle.h"

CInfoStore g_infoStore;

namespace {

constexpr u32 kVariableBuckets = 1024;
constexpr size_t kNameSize = 256;
// Identities per reservation step; the ceiling stored lies 512 above the
// identity that reserves it.
constexpr u32 kIdBlock = 256;
constexpr u32 kIdCeiling = 512;
constexpr u32 kIdWaitMs = 10;
constexpr u32 kSaveRetryMs = 1000;
// More "virusfound" sections than this are trimmed one by one.
constexpr u64 kVirusSectionsKept = 9;

char* CopyText(const char* text) {
    char* copy = strdup(text ? text : "");
    return copy ? copy : strdup("");
}

} // namespace

CInfoStore::CInfoStore() : CMyThreadSave(true), m_path(CopyText("")) {
    m_variables.Init(kVariableBuckets, 0, ~u64(0), -1);
}

CInfoStore::~CInfoStore() { free(m_path); }

void CInfoStore::Log(u32 type, const char* format, ...) {
    if (m_log == nullptr) return;
    va_list args;
    va_start(args, format);
    m_log->PrintV(type, format, args);
    va_end(args);
}

namespace {

// A line no store writes: control bytes other than tab.
bool HasControlBytes(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
        if ((*p < 0x20 && *p != '\t') || *p == 0x7F) return true;
    return false;
}

// Whether the regular file at fd holds a NUL byte (binary data, not a store).
bool HoldsNul(int fd) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) return true;
        if (n == 0) return false;
        if (memchr(buffer, 0, static_cast<size_t>(n)) != nullptr) return true;
    }
}

// Renames path to "<path>.<yyyymmdd-hhmmss>" (UTC), the new name in aside.
bool KeepAside(const char* path, char* aside, size_t size) {
    time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    MySnprintf(aside, size, "%s.%04d%02d%02d-%02d%02d%02d", path, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
               t.tm_hour, t.tm_min, t.tm_sec);
    return rename(path, aside) == 0;
}

// Removes the temporary files "<path>.<pid>.tmp" that a save cut short
// (a crash, a full disk) left beside the store.
void RemoveStaleTemporaryFiles(const char* path) {
    const char* slash = strrchr(path, '/');
    const std::string dir = slash != nullptr ? std::string(path, static_cast<size_t>(slash - path + 1)) : "./";
    const char* base = slash != nullptr ? slash + 1 : path;
    const size_t baseLength = strlen(base);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (strncmp(name, base, baseLength) != 0 || name[baseLength] != '.') continue;
        const char* p = name + baseLength + 1;
        const char* digits = p;
        while (*p >= '0' && *p <= '9') p++;
        if (p == digits || strcmp(p, ".tmp") != 0) continue;
        unlinkat(dirfd(d), name, 0);
    }
    closedir(d);
}

}  // namespace

bool CInfoStore::ReadStoreFile() {
    struct stat st;
    if (stat(m_path, &st) != 0) return errno == ENOENT;  // a missing file is an empty store
    if (!S_ISREG(st.st_mode)) return false;
    int fd = open(m_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool binary = HoldsNul(fd);
    close(fd);
    if (binary) return false;
    CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
    if (!file.OpenSequentialRead(m_path)) return false;
    m_lines.AddLinesFromStream(&file);
    // Sections balance at the end and never close more than were opened (a
    // truncated file leaves some open).
    i64 depth = 0;
    bool sections = false;
    bool content = false;
    for (CMyStringListT::Node* n = m_lines.head; n; n = n->next) {
        if (HasControlBytes(n->Text())) return false;
        const char* text = n->Text();
        while (*text == ' ' || *text == '\t') text++;
        if (text[0] == '<' && text[1] == '/') {
            if (--depth < 0) return false;
        } else if (text[0] == '<') {
            depth++;
            sections = true;
        } else if (text[0] != 0 && text[0] != '#') {
            content = true;
        }
    }
    // Every store holds its values in sections: lines of text without any
    // are some other file, not a store to write over.
    if (content && !sections) return false;
    return depth == 0 && m_lines.CheckTreeBalance() == 0;
}

void CInfoStore::Load(const char* path) {
    if (!Lock()) return;
    free(m_path);
    m_path = CopyText(path);
    m_lines.RemoveAll();
    if (m_path[0]) RemoveStaleTemporaryFiles(m_path);
    if (m_path[0] && !ReadStoreFile()) {
        // Kept aside for the administrator instead of being written over by
        // the next save.
        m_lines.RemoveAll();
        char aside[kNameSize + 64];
        bool kept = KeepAside(m_path, aside, sizeof aside);
        Log(LOGT_WARN, "infostore is not valid: '%s' %s '%s' - starting with an empty store", m_path,
            kept ? "kept as" : "could not be renamed to", aside);
    }
    bool open = OpenNodeF(1, "global");
    if (open) {
        for (CMyHashTable::Entry* e = m_variables.GetFirst(); e; m_variables.GetNext(e)) {
            char name[kNameSize];
            size_t n = 0;
            for (const char* k = e->Key(); *k && n < sizeof name - 1; k++)
                name[n++] = static_cast<char>(tolower(static_cast<unsigned char>(*k)));
            name[n] = 0;
            const char* value = static_cast<const char*>(e->value);
            SetValueF(value ? value : "", "%s", name);
        }
    }
    CountChange();
    m_messageIds.Init();
    if (open) CloseNode();
    Unlock();
}

bool CInfoStore::GetValueF(char* out, const char* path, ...) {
    out[0] = 0;
    if (!Lock()) return false;
    va_list args;
    va_start(args, path);
    bool found = m_lines.GetTreeValueV(out, path, args) != nullptr;
    va_end(args);
    Unlock();
    return found;
}

bool CInfoStore::KeepModuleVersion(const char* name, const char* version, char* previous) {
    GetValueF(previous, "modules/%s", name);
    if (strcasecmp(previous, version) == 0) return false;
    SetValueF(version, "modules/%s", name);
    return previous[0] != 0;
}

bool CInfoStore::SetValueF(const char* value, const char* path, ...) {
    va_list args;
    va_start(args, path);
    bool set;
    // Only the thread that opened the section writes relative to it; any
    // other thread waits for the lock, which the opener holds until
    // CloseNode.
    if (__atomic_load_n(&m_openThread, __ATOMIC_RELAXED) == GetCurrentThreadId()) {
        char name[kNameSize];
        MyVsnprintf(name, sizeof name, path, args);
        set = m_lines.SetTreeValueAt(m_openDepth, &m_openNode, name, value) != nullptr;
    } else {
        set = SetValueAtPathV(value, path, args);
    }
    va_end(args);
    return set;
}

bool CInfoStore::SetValueAtPathV(const char* value, const char* path, va_list args) {
    if (!Lock()) return false;
    bool set = m_lines.SetTreeValueV(value, path, args) != nullptr;
    TrimmStore();
    if (set) CountChange();
    Unlock();
    return set;
}

bool CInfoStore::SetValueAtPathF(const char* value, const char* path, ...) {
    va_list args;
    va_start(args, path);
    bool set = SetValueAtPathV(value, path, args);
    va_end(args);
    return set;
}

bool CInfoStore::OpenNodeF(u32 depth, const char* path, ...) {
    if (!Lock()) return false;
    va_list args;
    va_start(args, path);
    CMyStringListT::Node* node = m_lines.CreateTreeNodeV(path, args);
    va_end(args);
    if (node == nullptr) {
        Unlock();
        return false;
    }
    m_openDepth = depth;
    m_openNode = node;
    __atomic_store_n(&m_openThread, GetCurrentThreadId(), __ATOMIC_RELAXED);
    return true;
}

void CInfoStore::CloseNode() {
    if (__atomic_load_n(&m_openThread, __ATOMIC_RELAXED) != GetCurrentThreadId()) return;
    __atomic_store_n(&m_openThread, 0u, __ATOMIC_RELAXED);
    m_openNode = nullptr;
    TrimmStore();
    CountChange();
    Unlock();
}

bool CInfoStore::WriteStoreFile() {
    size_t length = strlen(m_path);
    char* temp = static_cast<char*>(malloc(length + 32));
    if (temp == nullptr) return false;
    MySnprintf(temp, length + 32, "%s.%u.tmp", m_path, static_cast<u32>(getpid()));
    // A leftover from a crash must not pass for this write.
    DeleteFileA(temp);
    bool ok = m_lines.WriteToFile(temp) == m_lines.count && MoveFileExA(temp, m_path, MOVEFILE_REPLACE_EXISTING);
    if (ok)
        SyncDirectoryOf(m_path);
    else
        DeleteFileA(temp);
    free(temp);
    return ok;
}

bool CInfoStore::Save() {
    if (!Lock()) return false;
    u32 changes = m_changeCount;
    bool ok = m_path[0] != 0 && WriteStoreFile();
    if (ok) m_savedCount = changes;
    Unlock();
    return ok;
}

bool CInfoStore::SaveIfChanged() {
    if (!Lock()) return false;
    bool ok = m_savedCount == m_changeCount || Save();
    Unlock();
    return ok;
}

void CInfoStore::TrimmStore() {
    // An open section is trimmed when it closes: its cursor must stay valid.
    if (m_openNode != nullptr || static_cast<i64>(m_lines.count) < m_lineLimit) return;
    Log(LOGT_INFO, "TrimmStore %d > %d", static_cast<int>(m_lines.count), static_cast<int>(m_lineLimit));
    CMyStringListT names;
    u64 sections = m_lines.ListTreeSectionsF(&names, "virusfound/*");
    if (sections <= kVirusSectionsKept) {
        m_lines.DeleteTreeEntryF("virusfound");
        return;
    }
    // Oldest first: sections are listed in line order, the order they were
    // added in. The name is quoted so that a "/" in it stays part of it.
    i64 target = m_lineLimit * 2 / 25;
    for (CMyStringListT::Node* n = names.head; n; n = n->next) {
        if (static_cast<i64>(m_lines.count) <= target || sections <= kVirusSectionsKept) break;
        if (m_lines.DeleteTreeEntryF("virusfound/\"%s\"", n->Text())) sections--;
    }
}

void CMessageIdCounter::Init() {
    char value[CInfoStore::kValueSize];
    u32 counter = m_counter;
    if (m_store->GetValueF(value, "runtime/message_id")) {
        counter = static_cast<u32>(strtoul(value, nullptr, 16));
    } else {
        srand(static_cast<unsigned>(time(nullptr)));
        for (int i = 0; i < 32; i++)
            counter = ((counter << 1) | (counter >> 31)) ^ static_cast<u32>(rand());
    }
    m_base = counter;
    m_counter = counter;
    // Nothing above the stored value is covered yet: the first identity
    // reserves the first block before it is handed out.
    InterlockedExchange(reinterpret_cast<volatile i32*>(&m_limit), static_cast<i32>(counter));
}

u32 CMessageIdCounter::Next() {
    u32 id = static_cast<u32>(InterlockedIncrement(reinterpret_cast<volatile i32*>(&m_counter))) - 1;
    // Every 256th identity from the start stores a ceiling 512 above itself.
    if ((id - m_base) % kIdBlock == 0) Reserve(id + kIdCeiling);
    // Past the ceiling the store file covers: wait for the reservation of
    // the thread whose identity begins this block. The difference is read
    // signed, so the wrap at 2^32 is no ceiling.
    while (static_cast<i32>(id - m_limit) >= 0)
        Sleep(kIdWaitMs);
    return id;
}

void CMessageIdCounter::Reserve(u32 ceiling) {
    char value[16];
    MySnprintf(value, sizeof value, "%08x", ceiling);
    bool warned = false;
    for (;;) {
        if (m_store->Lock()) {
            // Reservations may come out of order; the ceiling only rises.
            if (static_cast<i32>(ceiling - m_limit) <= 0) {
                m_store->Unlock();
                return;
            }
            // A store without a file has nothing to make durable.
            bool saved = m_store->SetValueAtPathF(value, "runtime/message_id") &&
                         (m_store->Path()[0] == 0 || m_store->Save());
            if (saved) {
                InterlockedExchange(reinterpret_cast<volatile i32*>(&m_limit), static_cast<i32>(ceiling));
                m_store->Unlock();
                return;
            }
            if (!warned) m_store->Log(LOGT_WARN, "infostore: cannot save %s, message ids wait", m_store->Path());
            warned = true;
            m_store->Unlock();
        }
        Sleep(kSaveRetryMs);
    }
}
