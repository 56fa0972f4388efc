#include "streams/stream/CMyStreamMapView.h"

#include <cstdint>
#include <cstring>
#include <sys/mman.h>

#include "core/text/Checksum.h"
#include "core/winport/FileHandles.h"

namespace {

int Descriptor(HANDLE file) {
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(file));
}

} // namespace

CMyStreamMapView::CMyStreamMapView(u64 maxMapLength) : CMyStreamHandle(0, 0, 0), m_maxMapLength(maxMapLength) {}

CMyStreamMapView::~CMyStreamMapView() {
    CMyStreamMapView::Close();
}

bool CMyStreamMapView::Close() {
    Unmap(false);
    return CMyStreamHandle::Close();
}

bool CMyStreamMapView::Map(bool writesAllowed) {
    if (!IsOpen())
        return false;
    if (m_mapped)
        Unmap(true);
    // The logical position, taken before Flush drops the read-ahead.
    u64 position = Seek(0, 1);
    bool flushed = Flush() >= 0;
    u64 size = 0;
    if (flushed && position != kSeekFailed && SetBuffering(0, 0, 0) && GetFileSizeEx(m_handle, &size) &&
        size <= m_maxMapLength) {
        void* map = nullptr;
        if (size > 0) {
            map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, Descriptor(m_handle), 0);
            if (map == MAP_FAILED)
                map = nullptr;
        }
        if (size == 0 || map != nullptr) {
            m_map = static_cast<u8*>(map);
            m_mapLength = size;
            m_mapPosition = position < size ? position : size;
            m_writesAllowed = writesAllowed;
            m_mapped = true;
            return true;
        }
    }
    SetBuffering(kReadBuffer | kSharedBuffer, kBufferSize, 0);
    if (position != kSeekFailed)
        CMyStreamHandle::RawSeek(static_cast<i64>(position), nullptr, 0);
    return false;
}

bool CMyStreamMapView::Unmap(bool restore) {
    if (!m_mapped)
        return true;
    bool ok = m_map == nullptr || munmap(m_map, m_mapLength) == 0;
    m_map = nullptr;
    m_mapped = false;
    if (restore && m_writesAllowed) {
        Flush();
        SetBuffering(kReadBuffer | kSharedBuffer, kBufferSize, 0);
    }
    // The handle stands where the mapping stood, so reading on through the
    // handle continues at the same place.
    CMyStreamHandle::RawSeek(static_cast<i64>(m_mapPosition), nullptr, 0);
    m_mapLength = 0;
    m_mapPosition = 0;
    return ok;
}

u32 CMyStreamMapView::RawRead(void* dst, u32 count) {
    if (!m_mapped)
        return CMyStreamHandle::RawRead(dst, count);
    u64 left = m_mapLength - m_mapPosition;
    u32 n = left < count ? static_cast<u32>(left) : count;
    if (n > 0)
        std::memcpy(dst, m_map + m_mapPosition, n);
    m_mapPosition += n;
    return n;
}

u32 CMyStreamMapView::RawWrite(const void* src, u32 count) {
    if (m_mapped) {
        if (!m_writesAllowed)
            return 0;
        Unmap(true);
    }
    return CMyStreamHandle::RawWrite(src, count);
}

bool CMyStreamMapView::RawSetEnd() {
    if (m_mapped) {
        if (!m_writesAllowed)
            return false;
        Unmap(true);
    }
    return CMyStreamHandle::RawSetEnd();
}

bool CMyStreamMapView::RawSeek(i64 offset, u64* newPos, u32 whence) {
    if (!m_mapped)
        return CMyStreamHandle::RawSeek(offset, newPos, whence);
    m_mapPosition = ClampedSeekTarget(m_mapPosition, m_mapLength, offset, whence);
    if (newPos != nullptr)
        *newPos = m_mapPosition;
    return true;
}

u32 CMyStreamMapView::ComputeCksum(u32* size) {
    if (!m_mapped)
        return CMyStreamHandle::ComputeCksum(size);
    CksumState state{0, 0};
    for (u64 done = 0; done < m_mapLength;) {
        u64 left = m_mapLength - done;
        u32 piece = left < 0x40000000u ? static_cast<u32>(left) : 0x40000000u;
        CksumUpdate(&state, m_map + done, piece);
        done += piece;
    }
    if (size != nullptr)
        *size = state.count;
    return CksumFinalLength(&state, m_mapLength);
}

u64 CMyStreamMapView::ComputeCrc() {
    if (!m_mapped)
        return CMyStreamHandle::ComputeCrc();
    return Crc64Update(m_map, m_mapLength, ~0ull);
}

i32 CMyStreamMapView::ReadLine(char* text, bool noJoin, bool unused, u64 size) {
    if (!m_mapped || m_read != nullptr)
        return CMyStreamHandle::ReadLine(text, noJoin, unused, size);
    // Without a read buffer lines are never joined; the same rules as the
    // byte-wise reader, straight from the mapping.
    if (text == nullptr || size == 0)
        return kLineNone;
    const u64 limit = size - 1 < 0x7FFFFFFFu ? size - 1 : 0x7FFFFFFFu;
    u64 stored = 0;
    while (m_mapPosition < m_mapLength) {
        u8 c = m_map[m_mapPosition];
        if (c == '\r') {
            m_mapPosition++;
            continue;
        }
        if (c == '\n') {
            m_mapPosition++;
            text[stored] = 0;
            return static_cast<i32>(stored);
        }
        if (stored == limit) {
            text[stored] = 0;
            return kLineTooLong;
        }
        text[stored++] = static_cast<char>(c);
        m_mapPosition++;
    }
    text[stored] = 0;
    return stored == 0 ? kLineNone : static_cast<i32>(stored);
}

u64 CMyStreamMapView::GetRange(u64 offset, const u8** data, u64 count, void** block) {
    if (!m_mapped)
        return CMyStreamHandle::GetRange(offset, data, count, block);
    if (block == nullptr || data == nullptr)
        return 0;
    *block = nullptr;
    if (offset >= m_mapLength)
        return 0;
    u64 n = count < m_mapLength - offset ? count : m_mapLength - offset;
    *data = m_map + offset;
    return n;
}
