/*
 * Lists and unpacks ZOO members. Open follows the linked directory entries and turns each one in
 * use into an item with its method, CRC, sizes and data offset. Extract seeks to that offset and
 * passes the item to Decode, which resets the running CRC and byte count and picks the decoder.
 * WriteOutput takes the decoded blocks, enforces the output limit and keeps both totals.
 */
#include "unpack/zoo/CUnpackZoo.h"

#include <cstring>

#include "core/text/Charset.h"
#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kTag = 0xFDC4A7DC;
constexpr u32 kEntrySize = 51;

u32 Le16(const u8* p) { return u32(p[0]) | u32(p[1]) << 8; }
u32 Le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

}  // namespace

u16 Crc16ArcUpdate(const void* data, u64 length, u16 crc) {
    // Eight tables: table[k][b] is the crc of byte b followed by k zero
    // bytes, so eight input bytes fold in with eight lookups at once.
    static u16 table[8][256];
    // The initializer of a function-local static runs once, even with several threads, so the
    // tables are complete before any lookup.
    static bool ready = [] {
        for (u32 i = 0; i < 256; i++) {
            u32 c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
            table[0][i] = u16(c);
        }
        // Each table extends the one before by a further zero byte.
        for (u32 k = 1; k < 8; k++)
            for (u32 i = 0; i < 256; i++) table[k][i] = u16((table[k - 1][i] >> 8) ^ table[0][table[k - 1][i] & 0xFF]);
        return true;
    }();
    (void)ready;
    const u8* p = static_cast<const u8*>(data);
    u32 c = crc;
    for (; length >= 8; length -= 8, p += 8) {
        // The register has only 16 bits, so it mixes with the first two bytes; the other six index
        // their tables directly. The first byte has seven more behind it, hence table 7.
        u32 x = c ^ (u32(p[0]) | u32(p[1]) << 8);
        c = table[7][x & 0xFF] ^ table[6][x >> 8] ^ table[5][p[2]] ^ table[4][p[3]] ^ table[3][p[4]] ^
            table[2][p[5]] ^ table[1][p[6]] ^ table[0][p[7]];
    }
    for (; length != 0; length--) c = (c >> 8) ^ table[0][(c ^ *p++) & 0xFF];
    return u16(c);
}

i32 CUnpackZoo::Open(u64* count) {
    u64 streamSize = m_input->GetSize();
    u8 first[4];
    i32 rc = kUnpackOk;
    if (streamSize == CMyStream::kSeekFailed || m_input->Seek(24, 0) != 24 || !m_input->ReadExact(first, 4)) {
        *count = GetItemCount();
        return kUnpackBadDirectory;
    }
    // The 4 bytes at offset 24 of the archive give the position of the first entry.
    u64 pos = Le32(first);
    for (;;) {
        u8 e[kEntrySize];
        if (m_input->Seek(i64(pos), 0) != pos || !m_input->ReadExact(e, kEntrySize) || Le32(e) != kTag) {
            rc = kUnpackBadDirectory;
            break;
        }
        u64 next = Le32(e + 6);
        // An entry without a successor only closes the chain and is not listed itself.
        if (next == 0) break;
        // Name: the short name, or the long name of a type 2 entry, with its
        // directory in front. Every part stays inside its own field.
        char name[260];
        char shortName[14];
        memcpy(shortName, e + 38, 13);
        shortName[13] = 0;
        strcpy(name, shortName);
        if (e[4] == 2) {
            u8 var[7];
            // The variable part follows the 51 fixed bytes directly, so it has to be read before
            // the comment seek moves the stream.
            if (!m_input->ReadExact(var, 7)) {
                rc = kUnpackBadDirectory;
                break;
            }
            u32 longLength = var[5], dirLength = var[6];
            char longName[257] = "", dirName[257] = "";
            if (longLength != 0 && !m_input->ReadExact(longName, longLength)) {
                rc = kUnpackBadDirectory;
                break;
            }
            if (dirLength != 0 && !m_input->ReadExact(dirName, dirLength)) {
                rc = kUnpackBadDirectory;
                break;
            }
            // Both lengths are single bytes, at most 255, so the terminators fit in the 257-byte
            // buffers.
            longName[longLength] = dirName[dirLength] = 0;
            if (longName[0] != 0) strcpy(name, longName);
            const char* dir = dirName[0] == '/' ? dirName + 1 : dirName;
            size_t dirChars = strlen(dir), nameChars = strlen(name);
            // The slash and the terminator must fit too: directory "a/b" and name "c.txt" need 3 +
            // 1 + 5 characters plus the terminator. If the whole exceeds 259 characters, the name
            // is kept without its directory.
            if (dirChars != 0 && dirChars + 1 + nameChars <= 259) {
                memmove(name + dirChars + 1, name, nameChars + 1);
                memcpy(name, dir, dirChars);
                name[dirChars] = '/';
            }
        }
        u64 commentPos = Le32(e + 32);
        u32 commentSize = Le16(e + 36);
        if (commentSize != 0 && commentSize <= 254) {
            u8 comment[254];
            // The comment text is not kept; the read only checks that it is there, and a failure
            // ends the listing.
            if (m_input->Seek(i64(commentPos), 0) != commentPos || !m_input->ReadExact(comment, commentSize)) {
                rc = kUnpackBadDirectory;
                break;
            }
        }
        // Entries with either byte set are left out of the list, but the chain is still followed
        // through them.
        if (e[30] == 0 && e[31] == 0) {
            ZIPLIBITEM32 item;
            item.method = e[5];
            item.crc = Le16(e + 18);
            item.SetSizes(Le32(e + 24), Le32(e + 20), Le32(e + 10));
            wchar_t wide[260];
            MbsToWcs(wide, name, 260);
            AppendItemChecked(item, wide);
        }
        // Positions must grow strictly, so a chain that loops back cannot run forever. The entry
        // holding the bad link has already been listed.
        if (next <= pos) {
            rc = kUnpackBadDirectory;
            break;
        }
        pos = next;
    }
    *count = GetItemCount();
    return rc;
}

i32 CUnpackZoo::Extract(u64 index, CMyStream* output, u32* crc, u32* /*kind*/) {
    ZIPLIBITEM32* item = ItemAt(index);
    if (item == nullptr || m_input->Seek(item->dataOffset, 0) != item->dataOffset) return kUnpackBadDirectory;
    m_output = output;
    u16 crc16 = 0;
    i32 rc = Decode(item->method, item->packedSize, &crc16);
    // The output stream belongs to the caller, so the pointer is not kept past the call.
    m_output = nullptr;
    *crc = crc16;
    return rc;
}

// A caller other than Extract must have set m_output and the archive position first.
i32 CUnpackZoo::Decode(u32 method, u64 packedSize, u16* crc16) {
    m_crc = 0;
    m_written = 0;
    i32 rc;
    switch (method) {
        case 0: rc = CopyStored(packedSize); break;
        case 1: rc = DecodeLzw(packedSize); break;
        case 2: rc = DecodeLzh(packedSize); break;
        default: rc = -34;
    }
    *crc16 = m_crc;
    return rc;
}

i32 CUnpackZoo::WriteOutput(const u8* data, u32 length) {
    if (length == 0) return kUnpackOk;
    // The limit is tested before anything is written, so a block that would pass it is refused
    // whole: with a limit of 5000, a first block of 4096 is written and a second one is not.
    if (m_written + length > m_userValue) return kUnpackOverflow;
    m_crc = Crc16ArcUpdate(data, length, m_crc);
    if (m_output->Write(data, length) != length) return kUnpackWriteError;
    m_written += length;
    return kUnpackOk;
}

i32 CUnpackZoo::CopyStored(u64 packedSize) {
    u8 block[4096];
    while (packedSize != 0) {
        // A member of 10000 bytes is copied as 4096, 4096 and 1808.
        u32 n = packedSize < sizeof(block) ? u32(packedSize) : u32(sizeof(block));
        if (!m_input->ReadExact(block, n)) return kUnpackAccessDenied;  // 105: the data ends early
        i32 rc = WriteOutput(block, n);
        if (rc != kUnpackOk) return rc;
        packedSize -= n;
    }
    return kUnpackOk;
}
