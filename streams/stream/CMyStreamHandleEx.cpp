#include "streams/stream/CMyStreamHandleEx.h"

#include <cstdlib>
#include <cstring>

#include "core/text/Checksum.h"
#include "core/winport/FileHandles.h"

namespace {

constexpr u32 kPiece = 65536;

// Makes *block hold at least size bytes; false when the heap fails.
bool Reserve(u8** block, u64* capacity, u64 size) {
    if (*capacity >= size)
        return true;
    u8* grown = static_cast<u8*>(std::realloc(*block, size));
    if (grown == nullptr)
        return false;
    *block = grown;
    *capacity = size;
    return true;
}

} // namespace

CMyStreamHandleEx::CMyStreamHandleEx() : CMyStreamHandle(INVALID_HANDLE_VALUE, kNotOwned) {}

CMyStreamHandleEx::~CMyStreamHandleEx() {
    std::free(m_head);
    std::free(m_tail);
}

void CMyStreamHandleEx::Forget() {
    m_size = m_position = m_filePosition = 0;
    m_headLength = m_tailLength = 0;
    m_tailStart = kNoTail;
    m_checksum = ~0ull;
}

u64 CMyStreamHandleEx::ReadAt(u64 offset, u8* dst, u64 count) {
    if (m_filePosition != offset) {
        if (!SetFilePointerEx(m_handle, static_cast<i64>(offset), nullptr, FILE_BEGIN))
            return 0;
        m_filePosition = offset;
    }
    u64 done = 0;
    while (done < count) {
        u64 left = count - done;
        u32 want = left < kPiece ? static_cast<u32>(left) : kPiece;
        u32 got = 0;
        if (!ReadFile(m_handle, dst + done, want, &got, nullptr) || got == 0)
            break;
        done += got;
        m_filePosition += got;
    }
    return done;
}

u64 CMyStreamHandleEx::Attach(u64 headSize, u64 tailSize) {
    DiscardBuffers();
    Forget();
    u64 size = 0;
    if (!GetFileSizeEx(m_handle, &size))
        return 0;
    if (size == 0)
        return 1;
    bool both = headSize + tailSize < size && headSize + tailSize >= headSize;
    u64 n = both ? headSize : size;
    if (n > size)
        n = size;
    m_filePosition = ~0ull;  // unknown: the first read seeks
    if (!Reserve(&m_head, &m_headCapacity, n) || ReadAt(0, m_head, n) != n)
        return 0;
    m_size = size;
    m_headLength = n;
    m_checksum = Crc64Update(m_head, n, m_checksum);
    if (n == size)
        return n;
    if (size < kTailLimit) {
        if (!LoadTail(both ? tailSize : 0)) {
            Forget();
            return 0;
        }
        return size;
    }
    m_checksum = 0;  // computed on demand
    return n;
}

bool CMyStreamHandleEx::LoadTail(u64 tailSize) {
    u64 tailStart = m_size - tailSize;
    if (!Reserve(&m_tail, &m_tailCapacity, tailSize))
        return false;
    u8* scratch = static_cast<u8*>(std::malloc(kPiece));
    if (scratch == nullptr)
        return false;
    u64 offset = m_filePosition;
    bool ok = true;
    while (offset < m_size) {
        u64 left = m_size - offset;
        u64 want = left < kPiece ? left : kPiece;
        u64 got = ReadAt(offset, scratch, want);
        if (got != want) {
            ok = false;
            break;
        }
        m_checksum = Crc64Update(scratch, got, m_checksum);
        // The part of this piece inside [tailStart, size) goes to the tail.
        u64 end = offset + got;
        if (end > tailStart) {
            u64 from = offset > tailStart ? offset : tailStart;
            std::memcpy(m_tail + (from - tailStart), scratch + (from - offset), end - from);
        }
        offset = end;
    }
    std::free(scratch);
    if (!ok)
        return false;
    m_tailLength = tailSize;
    m_tailStart = tailSize > 0 ? tailStart : kNoTail;
    return true;
}

u32 CMyStreamHandleEx::RawRead(void* dst, u32 count) {
    if (m_position >= m_size || count == 0)
        return 0;
    u64 left = m_size - m_position;
    u32 n = left < count ? static_cast<u32>(left) : count;
    u64 got;
    if (m_position + n <= m_headLength) {
        std::memcpy(dst, m_head + m_position, n);
        got = n;
    } else if (m_tailStart != kNoTail && m_position >= m_tailStart) {
        std::memcpy(dst, m_tail + (m_position - m_tailStart), n);
        got = n;
    } else {
        got = ReadAt(m_position, static_cast<u8*>(dst), n);
    }
    m_position += got;
    return static_cast<u32>(got);
}

bool CMyStreamHandleEx::RawSeek(i64 offset, u64* newPos, u32 whence) {
    m_position = ClampedSeekTarget(m_position, m_size, offset, whence);
    if (newPos != nullptr)
        *newPos = m_position;
    return true;
}

u64 CMyStreamHandleEx::ComputeCrc() {
    if (m_checksum == 0)
        m_checksum = CMyStreamHandle::ComputeCrc();
    return m_checksum;
}

u64 CMyStreamHandleEx::GetRange(u64 offset, const u8** data, u64 count, void** block) {
    if (block == nullptr || data == nullptr)
        return 0;
    *block = nullptr;
    if (offset >= m_size)
        return 0;
    u64 n = count < m_size - offset ? count : m_size - offset;
    if (offset + n <= m_headLength) {
        *data = m_head + offset;
        return n;
    }
    if (m_tailStart != kNoTail && offset >= m_tailStart) {
        *data = m_tail + (offset - m_tailStart);
        return n;
    }
    return CMyStreamHandle::GetRange(offset, data, count, block);
}
