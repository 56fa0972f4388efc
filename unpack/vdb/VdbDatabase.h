#pragma once
// A whole signature database in memory: 8192 section slots that are loaded,
// filled and saved in the container format (VdbFormat.h). Saving packs every
// section, writes the directory with checksums and stamps the build time.
// For the engine's sections it offers appenders that choose the section from
// a selector value, a pool of signature names with alias (dotted prefix)
// compression, and a configuration tree saved as section 255. One owner, one
// thread; nothing is locked.

#include "core/containers/CMyHashTable.h"
#include "core/winport/WinTypes.h"
#include "unpack/vdb/VdbFormat.h"

class CMyStream;
class CCfgTree;

constexpr u32 kVdbSlotCount = 8192;
constexpr u32 kVdbSectionNames = 3;
constexpr u32 kVdbSectionAliases = 7;
constexpr u32 kVdbSectionConfig = 255;
// Longest signature name kept; longer names are cut.
constexpr u32 kVdbMaxSignatureName = 63;
// Aliases are written as two Base64 digits: at most 64 * 64 of them.
constexpr u32 kVdbMaxAliases = 4096;

struct VdbSectionSlot {
    u32 flags = 0;                // directory flags; kVdbFlagPacked: the stream holds the packed form
    CMyStream* stream = nullptr;  // null until the section is first written

    // Convert the stream in place; false only when there is no stream.
    bool Pack();
    bool Unpack();
    // Unpacks first when packed, then reads from the stream's position; 0
    // without a stream.
    u32 Read(void* buffer, u32 length);
    // POSIX cksum of the stream's whole content; the stream is left at 0.
    u32 Checksum();
};

class VdbDatabase {
public:
    VdbDatabase();
    ~VdbDatabase();
    VdbDatabase(const VdbDatabase&) = delete;
    VdbDatabase& operator=(const VdbDatabase&) = delete;

    // Reads a container: header, directory, and every section with a size
    // and an id up to 8191, checked against its checksum and kept in its
    // stored (usually packed) form. 0, or 12 at the first error (what was
    // read stays; destroy the database then).
    i32 Load(CMyStream* stream);
    // Packs every non-empty section and writes the container to output from
    // its current position; with listing, prints one line per section to
    // stdout. Stamps the build date and time from the clock when the header's
    // date is 0. 0, or 3 when the output's length does not match.
    i32 Save(CMyStream* output, bool listing);
    // Save to path through a new temporary file of a random name in the same
    // directory (created exclusively) that is written, flushed to disk and
    // renamed over path; the directory is flushed after the rename. A failed
    // or interrupted save leaves the old file in place. 0, 3 when the file
    // cannot be created, written, flushed or renamed.
    i32 SaveToFile(const char* path, bool listing);

    // The section's stream, unpacked and positioned at 0; null for an id
    // above 8191 or an empty section.
    CMyStream* GetSection(u32 id);
    // Append to a section, creating its stream (unpacked). 0; 3 when the id
    // is above 8191 or memory runs out.
    i32 AppendToSection(u32 id, const void* bytes, u32 length);
    i32 CopyIntoSection(u32 id, CMyStream* source);

    // Registers a dotted name prefix; true when it is (now) known. False
    // once a signature name is stored, or when kVdbMaxAliases are in use.
    bool AddAliasName(const char* prefix);
    // Stores a signature name once (cut to 63 characters) and returns its
    // offset in section 3; *found (may be null) tells whether it was there.
    u32 AddSignatureName(const char* name, bool* found);

    // Record appenders; each places the record into the section its
    // selector chooses.
    void AddNegCrcRecord(const void* record8, u32 selector);
    void AddCrcRecord(const void* record16);
    void AddAdspyCrcRecord(const void* record16);
    void AddSigRecord(const void* record);
    void AddSigRecordUpper(const void* record);
    void AddBehSigRecord(const void* record);
    void AddNegSigRecord(const void* data, u32 length);
    void AddHeuristicRecord(u16 first, u32 second);
    void AddWhitelistRecord(const void* record);
    void AddBlacklistRecord(const void* record);

    // Section chosen by the signature-record appenders for a selector.
    static u32 SigSectionFor(u32 selector) { return 64 + Min(selector / 500000, 31); }
    static u32 SigUpperSectionFor(u32 selector) { return 80 + Min(selector / 500000, 15); }
    // The subtraction wraps: keys below 10,000,000 land in the last section.
    static u32 CrcSectionFor(u32 selector) { return 32 + Min((selector - 10000000u) / 10000000u, 15); }
    static u32 AdspyCrcSectionFor(u32 selector) { return 128 + Min((selector - 10000000u) / 10000000u, 47); }
    static u32 NegCrcSectionFor(u32 selector) { return 48 + Min(selector / 5000000, 15); }

    VdbHeader header;
    CCfgTree* config;
    VdbSectionSlot slots[kVdbSlotCount];

private:
    static u32 Min(u32 a, u32 b) { return a < b ? a : b; }
    // Appends a record whose data length is the u32 at offset 20, after a
    // head of headSize bytes.
    void AppendHeadAndData(u32 id, const void* record, u32 headSize);

    CMyHashTable m_names;
    CMyHashTable m_aliases;
    u32 m_aliasCount = 0;
};
