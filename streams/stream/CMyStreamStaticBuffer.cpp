#include "streams/stream/CMyStreamStaticBuffer.h"

#include <cstdlib>
#include <cstring>

#include "core/text/Checksum.h"
#include "core/winport/FileHandles.h"

CMyStreamStaticBuffer::CMyStreamStaticBuffer() : CMyStream(0, 0, 0) {}

CMyStreamStaticBuffer::CMyStreamStaticBuffer(const void* data, u64 length)
    : CMyStream(0, 0, 0),
      // Borrowed blocks are never written: the mode refuses writes.
      m_data(static_cast<u8*>(const_cast<void*>(data))),
      m_capacity(data != nullptr ? length : 0),
      m_size(m_capacity) {}

CMyStreamStaticBuffer::~CMyStreamStaticBuffer() { Release(); }

void CMyStreamStaticBuffer::Release() {
    if (m_mode == kOwned) free(m_data);
    m_data = nullptr;
    m_capacity = 0;
    m_size = 0;
    m_position = 0;
    m_mode = kBorrowed;
}

bool CMyStreamStaticBuffer::LoadFromStream(CMyStream* source) {
    Release();
    u64 n = source->GetSize();
    if (n == kSeekFailed) return false;
    u8* block = static_cast<u8*>(malloc(n > 0 ? n : 1));
    if (block == nullptr) return false;
    m_data = block;
    m_capacity = n;
    m_mode = kOwned;
    source->Seek(0, 0);
    // Read until the end: one Read may stop short of it.
    u64 got = 0;
    while (got < n) {
        u64 want = n - got;
        u32 r = source->Read(block + got, want > 0x40000000u ? 0x40000000u : static_cast<u32>(want));
        if (r == 0) break;
        got += r;
    }
    m_size = got;
    m_position = 0;
    return true;
}

bool CMyStreamStaticBuffer::LoadFromHandle(HANDLE file) {
    Release();
    u64 n = 0;
    if (!GetFileSizeEx(file, &n)) return false;
    u8* block = static_cast<u8*>(malloc(n > 0 ? n : 1));
    if (block == nullptr) return false;
    m_data = block;
    m_capacity = n;
    m_mode = kOwned;
    // One read() may stop short of the end; go on until it reports the end.
    u64 got = 0;
    while (got < n) {
        u64 want = n - got;
        u32 r = 0;
        if (!ReadFile(file, block + got, want > 0x40000000u ? 0x40000000u : static_cast<u32>(want), &r, nullptr) ||
            r == 0)
            break;
        got += r;
    }
    m_size = got;
    m_position = 0;
    return true;
}

u32 CMyStreamStaticBuffer::RawRead(void* dst, u32 count) {
    u64 n = m_size - m_position < count ? m_size - m_position : count;
    if (n > 0) memcpy(dst, m_data + m_position, n);
    m_position += n;
    return static_cast<u32>(n);
}

u32 CMyStreamStaticBuffer::RawWrite(const void* src, u32 count) {
    if (m_mode != kOwned || m_position >= m_capacity) return 0;
    u64 n = m_capacity - m_position < count ? m_capacity - m_position : count;
    memcpy(m_data + m_position, src, n);
    m_position += n;
    if (m_position > m_size) m_size = m_position;
    return static_cast<u32>(n);
}

bool CMyStreamStaticBuffer::RawSetEnd() {
    m_size = m_position;
    return true;
}

bool CMyStreamStaticBuffer::RawSeek(i64 offset, u64* newPos, u32 whence) {
    if (m_data == nullptr) return false;
    u64 target = ClampedSeekTarget(m_position, m_size, offset, whence);
    m_position = target;
    if (newPos != nullptr) *newPos = target;
    return true;
}

u32 CMyStreamStaticBuffer::ComputeCksum(u32* size) {
    if (size != nullptr) *size = static_cast<u32>(m_size);
    return CksumBuffer(m_data, m_size);
}

u64 CMyStreamStaticBuffer::ComputeCrc() { return Crc64Update(m_data, m_size, ~0ull); }

u64 CMyStreamStaticBuffer::GetRange(u64 offset, const u8** data, u64 count, void** block) {
    if (block == nullptr || data == nullptr) return 0;
    *block = nullptr;
    if (offset >= m_size) return 0;
    u64 n = count < m_size - offset ? count : m_size - offset;
    *data = m_data + offset;
    return n;
}
