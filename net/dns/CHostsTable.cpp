/*
 * Reads the hosts text in two passes, first collecting address and name pairs in a list, then
 * packing them into one zeroed block, and answers lookups by scanning that block from the front.
 * Load does the file work with no lock held and takes the write lock just to swap the table
 * pointer, so disk access does not hold up lookups. An installed table is not changed again.
 * ReloadIfChanged compares file times and leaves the work to Load.
 */
#include "net/dns/CHostsTable.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/containers/CMyStringListT.h"
#include "core/text/Ipv4Text.h"

// One allocation: the count, the entries, one all-zero entry, the names.
struct CHostsTable::Table {
    struct Entry {
        u32 address;
        const char* name;
    };
    u32 count;
    u32 reserved;  // keeps the entries 8-byte aligned
    Entry* Entries() { return reinterpret_cast<Entry*>(this + 1); }
};

namespace {

constexpr u64 kUnixEpochIn100ns = 116444736000000000ull;
constexpr u32 kMaxFields = 255;

// One second and 500 ns give 116444736010000005: 10000000 units for the second and 5 for the rest.
// Anything below 100 ns is dropped.
u64 ToFileTime(const timespec& t) {
    return kUnixEpochIn100ns + u64(t.tv_sec) * 10000000ull + u64(t.tv_nsec) / 100;
}

class ReadLock {
public:
    explicit ReadLock(pthread_rwlock_t* lock) : m_lock(lock) { pthread_rwlock_rdlock(m_lock); }
    ~ReadLock() { pthread_rwlock_unlock(m_lock); }

private:
    pthread_rwlock_t* m_lock;
};

}  // namespace

CHostsTable::CHostsTable() {
    strcpy(m_path, "/etc/hosts");
    pthread_rwlock_init(&m_lock, nullptr);
}

// Takes no lock, so no other thread may still be using the object.
CHostsTable::~CHostsTable() {
    free(m_table);
    pthread_rwlock_destroy(&m_lock);
}

// The current table and m_writeTime stay those of the old file; call Load to switch at once, since
// ReloadIfChanged would compare the new file with the old time.
void CHostsTable::SetPath(const char* path) { snprintf(m_path, sizeof(m_path), "%s", path); }

CHostsTable::Table* CHostsTable::ReadFile(u64* writeTime) {
    FILE* file = fopen(m_path, "r");
    if (file == nullptr) return nullptr;
    struct stat st{};
    if (fstat(fileno(file), &st) == 0) {
        u64 t = ToFileTime(st.st_mtim);
        *writeTime = (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0) ? ToFileTime(st.st_ctim) : t;
    }
    // One node per entry: the address as 8 hex digits, then the name.
    CMyStringListT pairs;
    // Counts each stored name with its zero; the second pass relies on this sum matching what it
    // copies.
    u64 nameBytes = 0;
    char* line = static_cast<char*>(malloc(8192));
    while (line && fgets(line, 8192, file)) {
        size_t len = strlen(line);
        // A line longer than the buffer: the rest is skipped.
        if (len == 8191 && line[len - 1] != '\n') {
            int c;
            while ((c = fgetc(file)) != EOF && c != '\n') {
            }
        }
        while (len && (line[len - 1] == '\n' || line[len - 1] == '\r' || line[len - 1] == ' ' || line[len - 1] == '\t'))
            line[--len] = 0;
        if (len == 0 || line[0] == '#') continue;
        char* hash = strchr(line, '#');
        if (hash) *hash = 0;
        CMyStringListT fields;
        fields.AddTokens(line, " \t", " \t", true);
        if (fields.count < 2) continue;
        u32 address = 0;
        if (!ParseIpv4Address(fields.head->Text(), &address)) continue;
        // The address counts as the first field, so one line gives at most 254 names.
        u32 n = 1;
        char text[8 + 8192];
        for (CMyStringListT::Node* f = fields.head->next; f && n < kMaxFields; f = f->next, n++) {
            // The fixed width of 8 digits lets the second pass split the text without a separator:
            // 0x04030201 and "box" become "04030201box".
            snprintf(text, sizeof(text), "%.8X%s", address, f->Text());
            if (pairs.AddTail(text)) nameBytes += strlen(f->Text()) + 1;
        }
    }
    free(line);
    fclose(file);
    // The extra entry stays all zero, and its null name is what ends the scans in the lookups.
    u64 size = sizeof(Table) + (pairs.count + 1) * sizeof(Table::Entry) + nameBytes;
    Table* table = static_cast<Table*>(calloc(1, size));
    if (table == nullptr) return nullptr;
    table->count = u32(pairs.count);
    char* names = reinterpret_cast<char*>(table->Entries() + pairs.count + 1);
    Table::Entry* entry = table->Entries();
    for (CMyStringListT::Node* p = pairs.head; p; p = p->next, entry++) {
        char hex[9];
        memcpy(hex, p->Text(), 8);
        hex[8] = 0;
        entry->address = u32(strtoul(hex, nullptr, 16));
        size_t nameLength = strlen(p->Text() + 8) + 1;
        memcpy(names, p->Text() + 8, nameLength);
        entry->name = names;
        names += nameLength;
    }
    return table;
}

bool CHostsTable::Load() {
    u64 writeTime = 0;
    Table* table = ReadFile(&writeTime);
    if (table == nullptr) return false;
    pthread_rwlock_wrlock(&m_lock);
    Table* old = m_table;
    m_table = table;
    // If fstat failed this is 0, so the next ReloadIfChanged loads again.
    m_writeTime = writeTime;
    pthread_rwlock_unlock(&m_lock);
    // No reader holds the old table once the write lock was granted.
    free(old);
    return true;
}

bool CHostsTable::ReloadIfChanged() {
    struct stat st{};
    if (stat(m_path, &st) != 0) return false;
    bool noModification = st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0;
    u64 t = ToFileTime(noModification ? st.st_ctim : st.st_mtim);
    if (t <= m_writeTime) return false;
    return Load();
}

bool CHostsTable::FindByAddress(u32 address, char* out, u32 size) {
    ReadLock lock(&m_lock);
    if (m_table == nullptr) return false;
    for (Table::Entry* e = m_table->Entries(); e->name; e++) {
        if (e->address == address) {
            // Copied while the lock is held, because a reload may free the name afterwards. With
            // out null the call is a plain existence test.
            if (out && size) snprintf(out, size, "%s", e->name);
            return true;
        }
    }
    return false;
}

u32 CHostsTable::FindByName(const char* name) {
    ReadLock lock(&m_lock);
    if (m_table == nullptr || name == nullptr) return 0;
    for (Table::Entry* e = m_table->Entries(); e->name; e++)
        if (strcasecmp(e->name, name) == 0) return e->address;
    return 0;
}

u32 CHostsTable::GetCount() {
    ReadLock lock(&m_lock);
    return m_table ? m_table->count : 0;
}
