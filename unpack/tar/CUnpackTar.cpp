#include "unpack/tar/CUnpackTar.h"

#include <cstring>

#include "core/text/Charset.h"
#include "streams/stream/CMyStream.h"

u64 TarParseOctalField(const u8* field, u32 length) {
    u32 i = 0;
    while (i < length && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) i++;
    bool negative = false;
    if (i < length && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    u64 value = 0;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; i++) value = (value << 3) | u64(field[i] - '0');
    return negative ? 0 - value : value;
}

i32 CUnpackTar::Open(u64* count) {
    u64 offset = 0;
    i32 rc = kUnpackOk;
    for (;;) {
        u8 header[512];
        if (m_input->Seek(i64(offset), 0) != offset || !m_input->ReadExact(header, 512)) {
            rc = kUnpackBadDirectory;
            break;
        }
        if (header[0] == 0 && header[157] == 0 && header[257] == 0) break;
        // prefix "/" name, each cut at its field.
        char text[260];
        u32 nameLength = u32(strnlen(reinterpret_cast<const char*>(header), 100));
        u32 prefixLength = u32(strnlen(reinterpret_cast<const char*>(header + 345), 155));
        u32 n = 0;
        if (prefixLength != 0) {
            memcpy(text, header + 345, prefixLength);
            n = prefixLength;
            text[n++] = '/';
        }
        memcpy(text + n, header, nameLength);
        n += nameLength;
        text[n] = 0;
        if (n == 0) {
            rc = kUnpackBadDirectory;
            break;
        }
        u64 size = TarParseOctalField(header + 124, 12);
        u32 checksum = u32(TarParseOctalField(header + 148, 8));
        u32 mode = u32(TarParseOctalField(header + 100, 8));
        ZIPLIBITEM64 item;
        item.attributes = header[156] == '5' || text[n - 1] == '/' ? 0x30 : 0x20;
        if ((mode & 0200) == 0) item.attributes |= 0x01;
        item.crc = checksum;
        u64 dataOffset = offset + 512;
        item.SetSizes(size, size, dataOffset);
        wchar_t name[260];
        MbsToWcs(name, text, 260);
        if (!AppendItemCopy(item, name, nullptr, 0, nullptr)) {
            rc = kUnpackNoMemory;
            break;
        }
        u64 blocks = size / 512 + (size % 512 != 0);
        u64 next = dataOffset + blocks * 512;
        if (blocks > (~0ull - dataOffset) / 512 || next <= offset) {
            rc = kUnpackBadDirectory;
            break;
        }
        offset = next;
    }
    *count = GetItemCount();
    return rc;
}

i32 CUnpackTar::Extract(u64 index, CMyStream* output, u32* /*crc*/, u32* /*kind*/) {
    ZIPLIBITEM64* item = ItemAt(index);
    if (item == nullptr) return -7;
    return CopyStoredItem(m_input, output, item, m_userValue);
}
