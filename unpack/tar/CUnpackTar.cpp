/*
 * Lists the members of a tar archive by stepping from header to header, and copies their data out
 * unchanged. Open and Extract both read through WindowAt, which keeps one block of the archive
 * between calls, so a pointer it hands out holds only until the next call. Open computes each
 * header position from the size in the one before, so a bad size ends the walk.
 */
#include "unpack/tar/CUnpackTar.h"

#include <cstdlib>
#include <cstring>

#include "core/text/Charset.h"
#include "streams/stream/CMyStream.h"

namespace {

// Bytes read at once; a header of a member larger than a quarter of it is
// read alone, so that listing does not read the data it skips.
constexpr u32 kWindowSize = 256 << 10;
constexpr u64 kSmallMember = kWindowSize / 4;

} // namespace

CUnpackTar::~CUnpackTar() {
    free(m_window);
}

u32 CUnpackTar::WindowAt(u64 offset, u32 need, u32 want, const u8** data) {
    const u64 end = m_windowStart + m_windowLength;
    // A hit returns all that is left in the window, which may exceed want. A 512-byte header 144
    // bytes before the window's end is a miss, and the window is refilled from that header on.
    if (offset >= m_windowStart && offset < end && end - offset >= need) {
        *data = m_window + (offset - m_windowStart);
        return u32(end - offset);
    }
    // m_window stays null only if this allocation fails, which is how Extract tells lack of memory
    // from a cut archive.
    if (m_window == nullptr && (m_window = static_cast<u8*>(malloc(kWindowSize))) == nullptr) return 0;
    if (want > kWindowSize) want = kWindowSize;
    // Emptied before the seek, so that a failed seek cannot leave old bytes standing under the new
    // offset.
    m_windowLength = 0;
    m_windowStart = offset;
    *data = m_window;
    if (want < kWindowSize) {
        // A lone header: read unbuffered, so that no read-ahead is pulled
        // in for data that listing skips.
        if (m_input->Seek(i64(offset), 0) != offset) return 0;
        while (m_windowLength < want) {
            u32 got = m_input->RawRead(m_window + m_windowLength, want - m_windowLength);
            if (got == 0) break;
            m_windowLength += got;
        }
        return m_windowLength;
    }
    // Reading on where the last block ended needs no seek.
    if (m_input->Seek(0, 1) != offset && m_input->Seek(i64(offset), 0) != offset) return 0;
    // A read may return less than asked for; only 0 is taken as the end.
    while (m_windowLength < want) {
        u32 got = m_input->Read(m_window + m_windowLength, want - m_windowLength);
        if (got == 0) break;
        m_windowLength += got;
    }
    return m_windowLength;
}

// The field "00000001750" gives 1000. A minus sign wraps the value, so "-1" becomes 2^64 - 1, a
// size that the position check in Open rejects.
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
    u64 lastSize = 0;
    i32 rc = kUnpackOk;
    for (;;) {
        // After a small member the next headers are near: a whole block.
        const u8* header = nullptr;
        if (WindowAt(offset, 512, lastSize < kSmallMember ? kWindowSize : 512, &header) < 512) {
            rc = kUnpackBadDirectory;
            break;
        }
        // An all-zero block ends the archive; the first bytes of the name, link name and magic
        // fields stand for the whole block.
        if (header[0] == 0 && header[157] == 0 && header[257] == 0) break;
        // prefix "/" name, each cut at its field.
        char text[260];
        // A full field has no terminator, hence strnlen. The longest result is 155 + 1 + 100
        // characters and a zero, 257 bytes, which fits text.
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
        // Also guards the look at text[n - 1] below.
        if (n == 0) {
            rc = kUnpackBadDirectory;
            break;
        }
        u64 size = TarParseOctalField(header + 124, 12);
        lastSize = size;
        u32 checksum = u32(TarParseOctalField(header + 148, 8));
        u32 mode = u32(TarParseOctalField(header + 100, 8));
        ZIPLIBITEM64 item;
        // A trailing slash marks a directory too, as old archives have no type flag for one.
        item.attributes = header[156] == '5' || text[n - 1] == '/' ? 0x30 : 0x20;
        if ((mode & 0200) == 0) item.attributes |= 0x01;
        // This is the header's own checksum field, not a CRC of the member's data.
        item.crc = checksum;
        u64 dataOffset = offset + 512;
        item.SetSizes(size, size, dataOffset);
        wchar_t name[260];
        MbsToWcs(name, text, 260);
        if (!AppendItemCopy(item, name, nullptr, 0, nullptr)) {
            rc = kUnpackNoMemory;
            break;
        }
        // Data is padded to whole blocks: 1000 bytes take 1 + 1 = 2, so a member whose header is
        // at 0 is followed by one at 512 + 1024 = 1536. Adding 511 before dividing could wrap for
        // a huge size.
        u64 blocks = size / 512 + (size % 512 != 0);
        u64 next = dataOffset + blocks * 512;
        // Tested by division because blocks * 512 may already have wrapped in next. The member
        // itself is in the list by now and stays there.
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
    u64 offset = item->GetDataOffset();
    u64 remaining = item->GetPackedSize();
    if (remaining > m_userValue) return kUnpackOverflow;
    while (remaining > 0) {
        const u8* data = nullptr;
        // Asking for a single byte accepts whatever the window still holds, so a small member read
        // after its neighbour often needs no new read.
        u32 got = WindowAt(offset, 1, kWindowSize, &data);
        if (got == 0) return m_window == nullptr ? kUnpackNoMemory : kUnpackDecodeError;  // a cut member
        // The window may reach past this member into the next header, so the copy is cut at
        // remaining.
        u32 take = remaining < got ? u32(remaining) : got;
        if (output->Write(data, take) != take) return kUnpackWriteError;
        offset += take;
        remaining -= take;
    }
    return kUnpackOk;
}
