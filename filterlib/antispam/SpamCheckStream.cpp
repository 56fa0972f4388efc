#include "filterlib/antispam/SpamCheckStream.h"

#include <cstring>

#include "codecs/mime/FileType.h"
#include "core/text/Checksum.h"

namespace {

constexpr u32 kImageHeadBytes = 496;

u32 BigEndian32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u32 BigEndian16(const u8* p) { return u32(p[0]) << 8 | p[1]; }

} // namespace

CMyStreamSpamCheck::CMyStreamSpamCheck(i32* status) : CMyStreamBuf(32768, kUnlimited, 0, 0, 0), m_status(status) {
    // A mail may have tens of thousands of tiny parts: each body's memory
    // starts small, so the scan's cost follows the mail's size.
    SetGrowingStart();
}

u32 CMyStreamSpamCheck::RawWrite(const void* src, u32 count) {
    const u8* data = static_cast<const u8*>(src);
    if (m_written == 0 && count > 0) {
        if (m_status != nullptr)
            *m_status = 1002;
        m_fileType = DetectBufferFileType(data, count, nullptr, 0);
        if (m_status != nullptr)
            *m_status = 1001;
    }
    m_crc = Crc32Update(data, count, m_crc);
    // The write that crosses the limit is still kept whole.
    if (m_size <= kKeepLimit)
        CMyStreamBuf::RawWrite(src, count);
    // The size is read once the body is longer than the head, from block 0,
    // which holds the first bytes in one piece (the head is far below both
    // the keep limit and the block size).
    if (m_written <= kHeadBytes && m_written + count > kHeadBytes && m_size >= kHeadBytes)
        ReadImageSize(m_blocks[0], kHeadBytes);
    m_written += count;
    return count;
}

void CMyStreamSpamCheck::ReadImageSize(const u8* data, u32 count) {
    u32 head = count < kImageHeadBytes ? count : kImageHeadBytes;
    if (data[0] == 0x89 && std::memcmp(data + 1, "PNG", 3) == 0) {
        for (u32 i = 0; i + 12 <= head; ++i) {
            if (std::memcmp(data + i, "IHDR", 4) == 0) {
                m_width = BigEndian32(data + i + 4);
                m_height = BigEndian32(data + i + 8);
                return;
            }
        }
    } else if (std::memcmp(data + 6, "JFIF", 4) == 0) {
        static const u8 kStartOfFrame[5] = {0xFF, 0xC0, 0x00, 0x11, 0x08};
        for (u32 i = 0; i + 9 <= head; ++i) {
            if (std::memcmp(data + i, kStartOfFrame, 5) == 0) {
                m_width = BigEndian16(data + i + 5);
                m_height = BigEndian16(data + i + 7);
                return;
            }
        }
    } else if (std::memcmp(data, "GIF8", 4) == 0 || std::memcmp(data, "GIF9", 4) == 0) {
        m_width = data[6] | u32(data[7]) << 8;
        m_height = data[8] | u32(data[9]) << 8;
    }
}
