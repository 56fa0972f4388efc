/*
 * Lists a library from its directory and copies members out as they are stored. Open accepts the
 * file when its first entry describes the directory itself, then walks the following entries and
 * appends an item for the active ones. Extract looks the item up by index and passes it to the
 * stored copy, which also yields the 16-bit CRC.
 */
#include "unpack/zip/CUnLBR.h"

#include <cstring>

#include "streams/stream/CMyStream.h"
#include "unpack/zip/ZipRecords.h"

namespace {

constexpr u32 kEntrySize = 32;
constexpr u32 kSector = 128;
constexpr u8 kActive = 0x00;
constexpr u8 kEndOfDirectory = 0xFF;

bool IsDirectoryEntry(const u8* e) {
    return e[0] == 0 && memcmp(e + 1, "        ", 8) == 0 && memcmp(e + 9, "   ", 3) == 0 && ZipLe16(e + 12) == 0 &&
           ZipLe16(e + 14) != 0;
}

}  // namespace

void TrimTrailingChars(char* text, const char* set) {
    if (text == nullptr || set == nullptr) return;
    size_t n = strlen(text);
    while (n > 0 && strchr(set, text[n - 1]) != nullptr && text[n - 1] != 0) text[--n] = 0;
}

i32 CUnLBR::Open(u64* count) {
    u8 entry[kEntrySize];
    i32 rc = kUnpackOk;
    if (m_input->Seek(0, 0) != 0 || !m_input->ReadExact(entry, kEntrySize) || !IsDirectoryEntry(entry)) {
        *count = 0;
        return kUnpackBadDirectory;
    }
    // The directory's length is in sectors of four entries each: 2 sectors give 8 entries, of
    // which entry 0 has just been read.
    u32 entries = u32(ZipLe16(entry + 14)) * 4;
    for (u32 i = 1; i < entries; i++) {
        if (!m_input->ReadExact(entry, kEntrySize)) {
            rc = kUnpackBadDirectory;
            break;
        }
        if (entry[0] == kEndOfDirectory) break;
        if (entry[0] != kActive) continue;  // deleted member
        // Room for 8 name bytes, the dot, 3 extension bytes and the terminator.
        char name[13];
        memcpy(name, entry + 1, 8);
        name[8] = 0;
        TrimTrailingChars(name, " \t");
        char extension[4];
        memcpy(extension, entry + 9, 3);
        extension[3] = 0;
        TrimTrailingChars(extension, " \t");
        if (extension[0] != 0) {
            strcat(name, ".");
            strcat(name, extension);
        }
        u32 sectors = ZipLe16(entry + 14);
        // Byte 26 counts the unused bytes of the last sector: 3 sectors with 28 unused give 384 -
        // 28 = 356 bytes.
        u64 size = sectors != 0 ? u64(sectors) * kSector - entry[26] : 0;
        // One sector with a pad of 200 would wrap below zero, so such a member is listed as empty.
        if (sectors != 0 && entry[26] > u64(sectors) * kSector) size = 0;
        u64 offset = size != 0 ? u64(ZipLe16(entry + 12)) * kSector : 0;
        // Entries are read in sequence, so the position is put back after the append.
        u64 resume = m_input->Seek(0, 1);
        if (!AppendMember(name, 0, ZipLe16(entry + 16), size, size, offset, 0x20, 0)) {
            rc = kUnpackNoMemory;
            break;
        }
        m_input->Seek(i64(resume), 0);
    }
    *count = GetItemCount();
    return rc;
}

i32 CUnLBR::Extract(u64 index, CMyStream* output, u32* crc, u32*) {
    m_current = ItemAt(index);
    if (m_current == nullptr) return kUnpackDecodeError;
    u16 crc16 = 0;
    i32 rc = CopyStoredItem(m_input, output, m_current, m_userValue, &crc16);
    // A zero CRC field means the library stores none for this member.
    *crc = (rc == kUnpackOk && m_current->crc != 0) ? crc16 : 0;
    return rc;
}
