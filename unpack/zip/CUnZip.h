#pragma once
// CUnZip: the ZIP reader (types 1, 3 and 14) and the system's only archive
// writer. The reader lists members by walking the local headers, uses the
// central directory only to fill in sizes a local header leaves open (data
// descriptors) and falls back to searching for signatures, so damaged and
// prefixed archives (self-extractors) still list. Member data is decoded by
// the ZIP entry codec (ZipEntryReader); the writer encodes through
// CZipEncoder and rewrites the whole central directory after each change, so
// the stream is a complete archive after every AddItem and DeleteItem.
//
// Archives come from outside: sizes, offsets, names and directory entries are
// untrusted; reads are bounded by the stream, names cut to 255 bytes.

#include "unpack/frame/CUnpack.h"

struct ZipEntryReader;

// Bits of the caller's warning word.
constexpr u32 kZipWarnLongExtra = 1;      // a local extra field of 32768 bytes or more
constexpr u32 kZipWarnCountMismatch = 2;  // local headers read != central entries

// A local header as read from the stream.
struct ZipLocalHeader {
    u64 position = 0;  // of its signature
    u16 flags = 0;
    u16 method = 0;
    u16 time = 0;
    u16 date = 0;
    u32 crc = 0;
    u64 packedSize = 0;  // 12 less than stored for a traditionally encrypted member
    u64 size = 0;
    u64 storedPacked = 0;
    u16 nameLength = 0;  // bytes kept in the name buffer
    u16 extraLength = 0;
    bool zip64 = false;  // sizes came from a ZIP64 extra field (its descriptor is 24 bytes)
};

class CUnZip : public CUnpack64 {
public:
    static constexpr u64 kCurrentPosition = ~0ull;
    static constexpr u32 kMaxNameBytes = 255;

    // Empty reader (or writer) over input; zipDataOffset is where the local
    // headers begin inside an executable (0 otherwise).
    CUnZip(CMyStream* input, u64 zipDataOffset);
    ~CUnZip() override;

    i32 Open(u64* count) override;
    // -33 for an index without an item; -11 when the stream cannot be
    // positioned or read; -2 when no local header stands at the item's
    // offset; -18 over the output limit; -33 damaged data; else the entry
    // codec's result (-3 unknown method, -24 password).
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;
    // Removes the item's local part and central entry in place, then lists
    // again. -33 for a bad index, -2 when the directory has no entry for the
    // item, -10 when a write fails, else the listing's result.
    i32 DeleteItem(u64 index, u64* count) override;
    // Appends a member at the directory offset and writes the directory
    // again. -39 no name, -40 no data stream, -10 a write (or read of the
    // data) failed, else 0 with the new item count.
    i32 AddItem(CMyStream* data, const wchar_t* name, const u64* fileTime, const char* password, u64* count,
                u32 encryptionMethod) override;

    // True when the central directory holds an entry of each name (1 to 8
    // names, compared exactly after '\' -> '/'); false for other counts.
    bool ContainsAllNames(const char* const* names, u32 count);

    // The caller's warning word (kZipWarn bits), or null.
    void SetWarningWord(u32* word) { m_warnings = word; }
    u64 DirectoryOffset() const { return m_directoryOffset; }

protected:
    // Decodes m_current from the input's current position (the member data)
    // into m_output; maps the codec's results to the archive codes.
    i32 ExtractCurrent(u32* crc, u32* kind, const u8* extra, u32 extraLength);
    // Appends an item made from a local header (name: its bytes).
    bool AppendItemFromLocal(const ZipLocalHeader& header, const char* name);
    // Appends an item from a 46-byte central header, its name bytes and an
    // attached stream (ownership taken; may be null).
    bool AppendItemFromCentral(const u8* central, const char* name, CMyStream* attached);

    ZipEntryReader* m_decoder;
    ZIPLIBITEM64* m_current = nullptr;
    u64 m_zipDataOffset;
    u64 m_directoryOffset = 0;
    // Where the directory lies minus where the archive says it lies. The
    // declared offsets are any 64-bit values, so offsets are shifted by it in
    // wrapping u64 arithmetic.
    i64 m_prefixDelta = 0;
    CMyStream* m_output = nullptr;
    u32* m_warnings = nullptr;

private:
    // A central-directory header with the sizes and local offset that its
    // ZIP64 extra field may hold in place of the 32-bit fields.
    struct CentralEntry {
        u8 raw[46];
        u64 localOffset, packed, size;
        u64 LocalOffset() const { return localOffset; }
    };

    i32 List(u64 start);
    i32 ScanFrom(u64 offset);
    i32 ScanLocalHeaders(u64 offset, u64* headersRead);
    bool ReadLocalHeader(ZipLocalHeader* header, bool* valid, bool* noDirectory, u64 offset, char* name, u8* extra);
    bool ResolveFromDirectory(ZipLocalHeader* header, u64 dataStart);
    bool ResolveFromDescriptor(ZipLocalHeader* header, u64 dataStart);
    bool LocateCentralDirectory();
    i32 ReadCentralDirectory(u64 offset);
    const CentralEntry* FindCentralEntry(u64 localOffset) const;
    bool InsertCentralEntry(const u8* raw, const u8* extra, u32 extraLength);
    void ClearCentralCache();
    i64 FindNextLocalHeader(u64 offset);
    bool SeekCentralHeader();
    bool Skip(u64 count);
    i32 WriteCentralDirectory();
    i32 CloseGap(u64 start, u64 length);
    i32 ExtractItem(u64 index, CMyStream* output, u32* crc, u32* kind);

    CentralEntry* m_cache = nullptr;
    u64 m_cacheCount = 0;
    u64 m_cacheCapacity = 0;
    u64 m_streamSize = 0;  // of the input, taken when a listing starts
    // Searches already known to fail: no central header at or after this
    // position, and no end record in the tail. They keep a listing of a
    // stream full of broken local headers linear.
    u64 m_noCentralFrom = ~0ull;
    bool m_noEndRecord = false;
};
