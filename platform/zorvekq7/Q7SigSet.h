#pragma once
// One loaded signature database of the engine: its pattern signatures,
// whole-object CRC signatures, known-clean objects and names, read from a
// checked container file. Immutable once loaded and shared by reference
// count, so scans keep using the set they started with while a reload
// swaps in a new one.

#include <sys/types.h>

#include "core/winport/WinTypes.h"
#include "platform/zorvekq7/Q7Matcher.h"
#include "platform/zorvekq7/Q7Records.h"
#include "unpack/vdb/VdbFormat.h"

struct Q7Pattern {
    u32 id;
    u32 nameOffset;
    i32 offset;       // kQ7Anywhere or the position the bytes must stand at
    u32 length;
    const u8* bytes;  // inside the set's pattern storage
};

// The EICAR test string, built into the engine.
inline constexpr char kQ7Eicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// What identifies a database file on disk; a change means a new file.
struct Q7FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    i64 modifiedNs;
};

class CQ7SigSet {
public:
    // Loads and checks the database at path. kQ8Ok with *set (reference
    // count 1), kQ8NoDatabase when it cannot be opened, kQ8BadDatabase when
    // the container check fails or a record is malformed.
    static u32 Load(const char* path, CQ7SigSet** set);
    static bool ReadIdentity(const char* path, Q7FileIdentity* identity);

    void AddRef();
    // Frees the set with the last reference.
    void Release();

    // The CRC signature of an object, or null.
    const Q7CrcRecord* FindCrc(u32 crc, u32 size) const;
    bool IsKnownClean(u32 crc, u32 size) const;
    // True when a CRC signature or a known-clean record is of an object of
    // this size: only then can the object's CRC decide anything.
    bool HasRecordOfSize(u64 size) const;
    // The name at offset in the name pool, aliases expanded, into out.
    void NameAt(u32 offset, char* out, u32 size) const;

    const Q7Pattern* patterns = nullptr;
    u32 patternCount = 0;
    u32 longestPattern = 0;
    // The patterns that may stand anywhere, with EICAR, in one automaton:
    // index 0 is EICAR, index i the pattern patterns[anywhere[i - 1]].
    CQ7Matcher matcher;
    const u32* anywhere = nullptr;
    // The patterns at a fixed offset, ordered by offset, and the longest.
    const Q7Pattern* const* fixed = nullptr;
    u32 fixedCount = 0;
    u32 longestFixed = 0;
    VdbHeader header{};
    Q7FileIdentity identity{};

private:
    CQ7SigSet() = default;
    ~CQ7SigSet();
    bool Parse(class VdbDatabase* db);
    bool BuildSearch();

    volatile i32 m_refs = 1;
    Q7Pattern* m_patterns = nullptr;
    u8* m_patternBytes = nullptr;
    Q7CrcRecord* m_crcs = nullptr;
    u32 m_crcCount = 0;
    Q7CleanRecord* m_clean = nullptr;
    u32 m_cleanCount = 0;
    char* m_names = nullptr;
    u32 m_namesLength = 0;
    char* m_aliasText = nullptr;
    const char** m_aliases = nullptr;
    u32 m_aliasCount = 0;
    u32* m_anywhere = nullptr;
    const Q7Pattern** m_fixed = nullptr;
};
