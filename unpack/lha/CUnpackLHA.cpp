#include "unpack/lha/CUnpackLHA.h"

#include <cstdlib>
#include <cstring>

#include "core/text/Charset.h"
#include "streams/stream/CMyStream.h"

namespace {

// Level 2 headers run to 65535 bytes; level 1 extension headers are
// appended behind the base header up to the same bound.
constexpr u32 kHeaderBuffer = 65536;
constexpr u32 kNameMax = 255;

u32 Le16(const u8* p) { return u32(p[0]) | u32(p[1]) << 8; }
u32 Le32(const u8* p) { return Le16(p) | Le16(p + 2) << 16; }
u64 Le64(const u8* p) { return u64(Le32(p)) | u64(Le32(p + 4)) << 32; }

// Copies at most kNameMax of count bytes into a zero-terminated field.
void TakeText(char* field, const u8* bytes, u32 count) {
    if (count > kNameMax) count = kNameMax;
    memcpy(field, bytes, count);
    field[count] = 0;
}

// One extension header's type and data (size - 3 bytes). False for a size
// below 3, which cannot hold the type and the next size.
bool TakeExtension(LhaHeader* h, char* directory, const u8* ext, u32 size) {
    if (size < 3) return false;
    u32 type = ext[0], n = size - 3;
    const u8* data = ext + 1;
    bool unixHost = h->osId == 'U';
    switch (type) {
        case 0x01: TakeText(h->name, data, n); break;
        case 0x02: TakeText(directory, data, n); break;
        case 0x40:
            if (n >= 1 && (h->osId == 'H' || h->osId == 'M' || h->osId == 0)) h->attribute = data[0];
            break;
        case 0x50:
            if (n >= 2 && unixHost) h->unixMode = u16(Le16(data));
            break;
        case 0x51:
            if (n >= 4 && unixHost) {
                h->unixGid = u16(Le16(data));
                h->unixUid = u16(Le16(data + 2));
            }
            break;
        case 0x54:
            if (n >= 4 && unixHost) h->unixTime = Le32(data);
            break;
        case 0x42:  // 64-bit packed and unpacked sizes of members above 4 GiB
            if (n >= 16) {
                h->packedSize = Le64(data);
                h->size = Le64(data + 8);
            }
            break;
        default: break;
    }
    return true;
}

}  // namespace

CUnpackLHA::~CUnpackLHA() {
    free(m_window);
    free(m_header);
}

bool CUnpackLHA::ReadHeader(LhaHeader* h) {
    memset(h, 0, sizeof(*h));
    if (m_header == nullptr) m_header = static_cast<u8*>(malloc(kHeaderBuffer));
    if (m_header == nullptr) return false;
    u8* buf = m_header;
    if (m_input->Read(buf, 1) != 1) ThrowReadError();
    u32 first = buf[0];
    if (first == 0) return false;  // the end marker
    // The fixed part up to the level byte is read whatever the first byte
    // says: a level 2 header's first byte is only the low byte of its size.
    u32 got = first < 21 ? 21 : first;
    if (!m_input->ReadExact(buf + 1, got - 1)) return false;
    u32 level = buf[20];
    u32 total;
    if (level <= 1) {
        if (first < 20) return false;
        total = first + 2;
    } else if (level == 2) {
        total = Le16(buf);
        if (total < 26 || total < got) return false;
    } else {
        return false;
    }
    if (total > got && !m_input->ReadExact(buf + got, total - got)) return false;

    h->headerSize = level == 2 ? i64(total) : i64(first);
    memcpy(h->method, buf + 2, 5);
    h->packedSize = Le32(buf + 7);
    h->size = Le32(buf + 11);
    h->timeStamp = Le32(buf + 15);
    h->attribute = buf[19];
    h->level = u8(level);
    h->unixMode = 0100666;

    char directory[kNameMax + 1] = "";
    u32 walk;       // offset of the first extension's size field
    u32 walkEnd;    // end of the bytes the walk may use
    if (level <= 1) {
        u32 n = buf[21];
        if (22 + n > total || first < n) return false;
        TakeText(h->name, buf + 22, n);
        u32 d = first - n;
        if (level == 0) {
            if (d < 20 || d == 21) return false;
            if (d >= 22) {
                h->crcPresent = 1;
                h->crc = u16(Le16(buf + 22 + n));
            }
            if (d > 22) {
                h->osId = buf[24 + n];
                u32 extra = d - 23;
                const u8* x = buf + 25 + n;
                if (h->osId == 'U' && extra >= 11) {
                    h->minorVersion = x[0];
                    h->unixTime = Le32(x + 1);
                    h->unixMode = u16(Le16(x + 5));
                    h->unixUid = u16(Le16(x + 7));
                    h->unixGid = u16(Le16(x + 9));
                } else if (h->osId == 'U') {
                    h->osId = 0;
                }
            }
            walk = walkEnd = 0;
        } else {
            // CRC, OS id and the first extension size lie inside the header.
            if (d < 25) return false;
            h->crcPresent = 1;
            h->crc = u16(Le16(buf + 22 + n));
            h->osId = buf[24 + n];
            walk = first;
            walkEnd = total;
        }
    } else {
        h->unixTime = h->timeStamp;
        h->crcPresent = 1;
        h->crc = u16(Le16(buf + 21));
        h->osId = buf[23];
        walk = 24;
        walkEnd = total;
    }

    if (level >= 1) {
        u32 extensionBytes = 0;
        for (;;) {
            if (walk + 2 > walkEnd) return false;
            u32 size = Le16(buf + walk);
            if (size == 0) break;
            u32 at = walk + 2;
            if (level == 1) {
                // Level 1 extensions follow the header in the stream.
                if (at + size > kHeaderBuffer || !m_input->ReadExact(buf + at, size)) return false;
                walkEnd = at + size;
                extensionBytes += size;
            } else if (at + size > walkEnd) {
                return false;
            }
            if (!TakeExtension(h, directory, buf + at, size)) return false;
            walk = at + size - 2;
        }
        if (level == 1) {
            if (extensionBytes > h->packedSize) return false;
            h->packedSize -= extensionBytes;
        }
    }

    size_t dirLength = strlen(directory), nameLength = strlen(h->name);
    if (dirLength != 0 && dirLength + nameLength <= kNameMax) {
        memmove(h->name + dirLength, h->name, nameLength + 1);
        memcpy(h->name, directory, dirLength);
    }
    for (char* p = h->name; *p != 0; p++)
        if (u8(*p) == 0xFF || *p == '\\') *p = '/';
    h->nameLength = u16(strlen(h->name));
    u64 position = m_input->Seek(0, 1);
    if (position == CMyStream::kSeekFailed) return false;
    h->dataStart = position;
    return true;
}

i32 CUnpackLHA::Open(u64* count) {
    u64 reached = m_startOffset;
    if (m_input->Seek(i64(m_startOffset), 0) == m_startOffset) {
        try {
            LhaHeader h;
            while (ReadHeader(&h)) {
                reached = m_input->Seek(0, 1);
                ZIPLIBITEM64 item;
                item.SetSizes(h.packedSize, h.size, 0);
                wchar_t wide[kNameMax + 1];
                if (MbsToWcs(wide, h.name, kNameMax + 1) == 0) wide[0] = 0;
                AppendItemCopy(item, wide, &h, sizeof(h), nullptr);
                u64 next = u64(h.dataStart) + h.packedSize;
                if (m_input->Seek(i64(next), 0) != next) break;
            }
        } catch (i32) {
            // The stream ended: the archive had no end marker.
        }
    }
    if (m_startOffset != 0) m_endOffset = reached;
    *count = GetItemCount();
    return kUnpackOk;
}

i32 CUnpackLHA::Extract(u64 index, CMyStream* output, u32* /*crc*/, u32* /*kind*/) {
    ZIPLIBITEM64* item = ItemAt(index);
    if (item == nullptr || item->privateData == nullptr || item->privateLength != sizeof(LhaHeader))
        return kUnpackBadDirectory;
    if (m_input->Seek(i64(item->dataOffset), 0) != item->dataOffset) return kUnpackBadDirectory;
    LhaHeader h;
    memcpy(&h, item->privateData, sizeof(h));
    m_output = output;
    i32 rc = ExtractEntry(h);
    m_output = nullptr;
    return rc;
}
