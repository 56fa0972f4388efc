#pragma once
// CRAR_DataIO: moves one RAR item from the archive to the output. It
// decrypts packed bytes as they are read, copies stored items, runs the LZ
// decoders for compressed ones under the crash guard, keeps the order that
// solid archives need, and computes the checksum of what it wrote.

#include "core/winport/WinTypes.h"
#include "unpack/rar/RarArchive.h"

class CMyStream;
class CRAR_Crypt;
class CRAR_Unpack;

// What extraction needs of one listed item: a snapshot of the reader's
// state right after its file header, kept as the item's private bytes.
struct RarItemState {
    u8 oldFormat;
    u8 archiveSolid;
    u16 flags;
    u8 version;
    u8 method;
    u8 cut;  // the archive ends inside the item's packed data
    u8 reserved;
    u32 fileCrc;
    u64 packedSize;
    u64 unpackedSize;
    u64 dataOffset;
    u64 solidIndex;  // data-carrying items listed before this one
    u8 salt[kRarSaltSize];
};

// Result of a solid item requested out of order.
constexpr i32 kRarSolidOrder = -38;

class CRAR_DataIO {
public:
    CRAR_DataIO();
    // Wipes the password copy; the decryption object wipes its keys.
    ~CRAR_DataIO();
    CRAR_DataIO(const CRAR_DataIO&) = delete;
    CRAR_DataIO& operator=(const CRAR_DataIO&) = delete;

    void Bind(CRAR_Unpack* unpack) { m_unpack = unpack; }
    // Extracts the item whose data starts at the archive's current
    // position into output. *checksum: the inverted CRC-32 of the bytes
    // written (the 16-bit rotating sum for the 1.4 layout). outputLimit:
    // the most bytes the item may write (-18 past it).
    i32 ExtractItem(const RarItemState& item, CMyStream* archive, CMyStream* output, const char* password,
                    u64 outputLimit, u32* checksum);

    // For the decoder: up to count packed bytes (count a multiple of 16
    // unless the item ends sooner; the buffer has room for the count
    // rounded up to 16), decrypted. The number read, 0 at the end of the
    // item's data, -1 when the read failed.
    i32 ReadPacked(u8* buffer, u32 count);
    // For the decoder: writes the bytes out and adds them to the checksum.
    bool WriteUnpacked(const u8* data, u32 count);

    // How many AES keys the decryption object derived (0 without one).
    u32 KeyDerivations() const;

private:
    i32 CopyStored();
    i32 DecodeGuarded(u32 methodVersion, bool solid);

    CRAR_Unpack* m_unpack = nullptr;
    File m_archive;
    File m_output;
    const RarItemState* m_item = nullptr;
    u64 m_packedLeft = 0;
    CRAR_Crypt* m_crypt = nullptr;
    u32 m_decryptVersion = 0;
    u32 m_checksum = 0;
    u64 m_outputLimit = ~0ull;
    u64 m_outputCount = 0;
    bool m_writeFailed = false;
    bool m_overflow = false;
    char m_password[kRarMaxPassword + 1] = {};
    i64 m_nextSolidIndex = -1;
    u32 m_lastVersion = 255;
};
