#pragma once
// The block reader of RAR archives: the layout of the RAR 1.5 to 3.x
// archivers (marker "Rar!" 1A 07 00, blocks with a CRC-16 base header) and
// the older 1.4 layout (marker "RE~^"). It walks the block headers one at a
// time, decrypting them when the archive encrypts its headers.
//
// Archives come from outside: every size, offset and name is untrusted.
// Header bytes are parsed from a bounded buffer (a field past the header's
// end is an error), names are cut to 1023 bytes, and packed sizes that run
// past the end of the stream are cut to it.

#include "core/winport/WinTypes.h"
#include "unpack/rar/RarCrypt.h"

class CMyStream;

// Block types and flags.
enum : u8 {
    kRarBlockMain = 0x73,
    kRarBlockFile = 0x74,
    kRarBlockComment = 0x75,
    kRarBlockOldSub = 0x77,
    kRarBlockProtect = 0x78,
    kRarBlockSub = 0x7A,
    kRarBlockEnd = 0x7B,
};
constexpr u16 kRarMainSolid = 0x0008;
constexpr u16 kRarMainEncryptedHeaders = 0x0080;
constexpr u16 kRarFileSplitBefore = 0x0001;
constexpr u16 kRarFileSplitAfter = 0x0002;
constexpr u16 kRarFileEncrypted = 0x0004;
constexpr u16 kRarFileSolid = 0x0010;
constexpr u16 kRarFileDirectory = 0x00E0;
constexpr u16 kRarFileSalt = 0x0400;

constexpr u32 kRarMaxName = 1023;

// Results of the reader's steps: a failed or short read, or a header that
// ends before its fields do.
constexpr i32 kRarReadFailed = -8;

// A stream reader with the two modes of the decoder's input: strict (a
// failed or empty read is an error) and error-tolerant (see Read).
class File {
public:
    explicit File(CMyStream* stream = nullptr) : m_stream(stream) {}
    virtual ~File() {}

    // Reads up to count bytes; the number read, or -8 when nothing came.
    // With error-tolerant reading a failed piece is skipped 512 bytes at a
    // time and counts as read (its bytes are zeros), so a decoder runs on
    // to the end of its packed data.
    i32 Read(void* buffer, u32 count);
    bool Seek(u64 position);
    u64 Tell();

    CMyStream* m_stream;
    bool m_open = true;
    bool m_tolerant = false;
};

// The file-header fields of the current block.
struct RarFileHeader {
    u16 flags;
    u64 packedSize;
    u64 unpackedSize;
    u8 hostOs;
    u32 fileCrc;
    u32 fileTime;
    u8 version;
    u8 method;
    u32 attributes;
    char name[kRarMaxName + 1];
    wchar_t wideName[kRarMaxName + 1];  // decoded Unicode name; empty when none
    u8 salt[kRarSaltSize];
    bool cut;  // the stream ends before the packed size; packedSize is what is there
};

class CRAR_Archive : public File {
public:
    // password: zero-terminated, may be empty; borrowed for the walk.
    CRAR_Archive(CMyStream* stream, const char* password);
    // Wipes and frees the header-decryption object.
    ~CRAR_Archive() override;
    CRAR_Archive(const CRAR_Archive&) = delete;
    CRAR_Archive& operator=(const CRAR_Archive&) = delete;

    // Checks the marker at startOffset and reads the main header: 0, or -8
    // for no marker, an unreadable main header or an encryption version
    // above 36.
    i32 StartReading(u64 startOffset);
    // Reads the block at the current position: the header size (> 0), 0 at
    // the end of the walk, -8 for a truncated header, -24 for encrypted
    // headers without a password.
    i32 ReadBlockHeader();
    // Seeks to the block after the current one.
    bool SeekToNext() { return Seek(m_nextBlockPos); }

    bool m_oldFormat = false;
    u64 m_startOffset = 0;
    u64 m_blockPos = 0;
    u64 m_nextBlockPos = 0;
    u64 m_dataPos = 0;  // where the current block's data begins
    u16 m_headCrc = 0;
    u8 m_headType = 0;
    u16 m_headFlags = 0;
    u16 m_headSize = 0;
    u16 m_mainFlags = 0;
    u8 m_encVersion = 0;
    bool m_solid = false;
    bool m_encryptedHeaders = false;
    RarFileHeader m_file;

private:
    i32 ReadHeader14();
    i32 ReadNewHeader();
    i32 ReadHeaderBytes(u32 count, bool encrypted);
    i32 ParseFileHeader(bool subBlock);
    void NormalizeName();

    // Cursor over the current header's bytes.
    bool Take(void* out, u32 count);
    bool Skip(u32 count);
    bool Get8(u8* v) { return Take(v, 1); }
    bool Get16(u16* v);
    bool Get32(u32* v);

    const char* m_password;
    CRAR_Crypt* m_headerCrypt = nullptr;
    u8* m_head;       // the header bytes read so far (decrypted)
    u32 m_headLen = 0;  // bytes valid in m_head
    u32 m_cursor = 0;
    bool m_mainRead14 = false;
    u64 m_subPacked = 0;  // data size of the current sub-block
};

// Decodes the Unicode part of a RAR 2.9 file name (the bytes after the
// zero that ends the 8-bit name) into out (capacity characters with the
// zero). UTF-16 surrogate pairs are joined.
void DecodeRarWideName(const char* name, u32 nameLength, const u8* encoded, u32 encodedLength, wchar_t* out,
                       u32 capacity);
