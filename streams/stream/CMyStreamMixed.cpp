#include "streams/stream/CMyStreamMixed.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/text/TextCopy.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamT.h"

namespace {

constexpr u32 kBufferSize = 65536;
constexpr u64 kBlockSize = 32768;

} // namespace

CMyStreamMixed::CMyStreamMixed(const wchar_t* spillDirectory, u64 memoryLimit, u64 totalCap)
    : CMyStream(kReadBuffer | kSharedBuffer, kBufferSize, 0), m_memoryLimit(memoryLimit), m_totalCap(totalCap) {
    CopyWideString(&m_spillDirectory, spillDirectory);
    MakeMemoryStream();
}

CMyStreamMixed::CMyStreamMixed(const char* spillDirectory, u64 memoryLimit, u64 totalCap, u32 fileBuffer)
    : CMyStream(fileBuffer != 0 ? 0 : kReadBuffer | kSharedBuffer, kBufferSize, 0), m_memoryLimit(memoryLimit),
      m_totalCap(totalCap), m_fileBuffer(fileBuffer) {
    AssignWideString(&m_spillDirectory, spillDirectory);
    MakeMemoryStream();
}

CMyStreamMixed::~CMyStreamMixed() {
    delete m_inner;
    if (m_spillDirectory != nullptr && m_spillDirectory != g_EmptyWideString)
        free(m_spillDirectory);
}

void CMyStreamMixed::MakeMemoryStream() {
    CMyStreamBuf* memory = new (std::nothrow) CMyStreamBuf(kBlockSize, m_memoryLimit, 0, 0, 0);
    // Many of these streams stay small (mail part bodies): the first block
    // grows with the content. No range of it is handed out (GetRange
    // copies), so it may move while it grows.
    if (memory != nullptr) memory->SetGrowingStart();
    m_inner = memory;
}

bool CMyStreamMixed::SpillToFile() {
    if (!m_inMemory)
        return true;
    if (m_inner == nullptr || m_spillDirectory == nullptr)
        return false;
    auto* memory = static_cast<CMyStreamBuf*>(m_inner);
    auto* file = new (std::nothrow) CMyStreamNamedW(0, 0, 0);
    if (file == nullptr)
        return false;
    // Deleted on close, so every failure below leaves no file behind.
    bool ok = file->CreateNumbered(m_spillDirectory, L"tmp", CMyStreamHandle::kDeleteOnClose);
    for (u64 i = 0; ok && i < memory->m_blockCount && i * memory->m_blockSize < memory->m_size; i++) {
        u64 left = memory->m_size - i * memory->m_blockSize;
        u32 n = static_cast<u32>(left < memory->m_blockSize ? left : memory->m_blockSize);
        ok = file->RawWrite(memory->m_blocks[i], n) == n;
    }
    if (ok && memory->m_position != memory->m_size)
        ok = file->RawSeek(static_cast<i64>(memory->m_position), nullptr, 0);
    if (!ok) {
        delete file;
        return false;
    }
    delete m_inner;
    m_inner = file;
    m_inMemory = false;
    // An unbuffered stream has nothing pending, so a buffer may come now
    // (also from inside a write); without one the file is still read right.
    if (m_fileBuffer != 0 && m_read == nullptr && m_write == nullptr)
        SetBuffering(kReadBuffer | kSharedBuffer, m_fileBuffer, 0);
    return true;
}

int CMyStreamMixed::OpenFileReadOnly() {
    // Buffered bytes may be the ones that move the content to its file.
    if (m_inner == nullptr || Flush() < 0 || m_inMemory) return -1;
    const HANDLE handle = static_cast<CMyStreamHandle*>(m_inner)->m_handle;
    if (handle == INVALID_HANDLE_VALUE) return -1;
    // A new open of the same file: reading it moves nothing of this stream.
    char path[48];
    snprintf(path, sizeof path, "/proc/self/fd/%d", static_cast<int>(reinterpret_cast<intptr_t>(handle)));
    return open(path, O_RDONLY | O_CLOEXEC);
}

u32 CMyStreamMixed::RawRead(void* dst, u32 count) {
    if (m_inner == nullptr)
        return 0;
    u32 got = m_inner->RawRead(dst, count);
    m_position += got;
    return got;
}

u32 CMyStreamMixed::RawWrite(const void* src, u32 count) {
    if (m_inner == nullptr)
        return 0;
    if (m_inMemory) {
        u64 memoryPosition = static_cast<CMyStreamBuf*>(m_inner)->m_position;
        if (memoryPosition + count <= m_memoryLimit) {
            u32 wrote = m_inner->RawWrite(src, count);
            m_position += wrote;
            return wrote;
        }
        if (!SpillToFile())
            return 0;
    }
    if (m_totalCap != kNoCap && m_position + count > m_totalCap) {
        m_overflow = true;
        return 0;
    }
    u32 wrote = m_inner->RawWrite(src, count);
    m_position += wrote;
    return wrote;
}

bool CMyStreamMixed::RawSetEnd() {
    return m_inner != nullptr && m_inner->RawSetEnd();
}

bool CMyStreamMixed::RawSeek(i64 offset, u64* newPos, u32 whence) {
    if (m_inner == nullptr)
        return false;
    u64 position = 0;
    if (!m_inner->RawSeek(offset, &position, whence))
        return false;
    m_position = position;
    if (newPos != nullptr)
        *newPos = position;
    return true;
}

bool CMyStreamMixed::IsOpen() {
    return m_inner != nullptr && m_inner->IsOpen();
}
