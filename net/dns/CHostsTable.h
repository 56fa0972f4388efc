#pragma once
// CHostsTable: a local name table read from a hosts file (/etc/hosts by
// default) and reloaded when the file's modification time moves on. Each
// line "address name [name ...]" gives one entry per name, in file order;
// "#" starts a comment. A load builds a new table and swaps it in whole;
// the replaced table is freed once no lookup reads it any more (lookups
// hold a shared lock for the length of one search).
//
// Addresses are u32 in network byte order.

#include <pthread.h>

#include "core/winport/WinTypes.h"

class CHostsTable {
public:
    CHostsTable();
    ~CHostsTable();
    CHostsTable(const CHostsTable&) = delete;
    CHostsTable& operator=(const CHostsTable&) = delete;

    // The file to read (cut to 255 characters).
    void SetPath(const char* path);
    // Reads the file into a new table and installs it; false when the file
    // cannot be opened (the old table stays).
    bool Load();
    // Loads when the file's modification time (its change time when that
    // is 0) is later than that of the last load.
    bool ReloadIfChanged();

    // Copies the name of the first entry with address into out (cut to
    // size - 1 characters); false when there is none or no table.
    bool FindByAddress(u32 address, char* out, u32 size);
    // The address of the first entry named name (any case), or 0.
    u32 FindByName(const char* name);
    // Entries of the current table.
    u32 GetCount();

private:
    struct Table;
    // Reads path into a new table; null when the file cannot be opened.
    Table* ReadFile(u64* writeTime);

    char m_path[256];
    u64 m_writeTime = 0;  // 100-ns units since 1601 of the last load
    Table* m_table = nullptr;
    pthread_rwlock_t m_lock;
};
