/*
 * Keeps the stream's bytes in a table of heap blocks, where position divided by block size picks
 * the block and the remainder the offset in it. RawWrite asks ReserveBlock for room piece by
 * piece, and RawSeek and RawSetEnd keep m_position within m_size, so blocks are added strictly in
 * order without gaps. Operations on the whole content first call SyncWrites, because bytes still
 * in the base class's write buffer are not in the blocks yet.
 */
#include "streams/stream/CMyStreamBuf.h"

#include <cstdlib>
#include <cstring>

#include "core/text/Checksum.h"

// A block size of 0 would divide by zero in the position arithmetic, and the upper cut keeps each
// piece length within u32 for the casts below.
CMyStreamBuf::CMyStreamBuf(u64 blockSize, u64 maxSize, u32 flags, u32 readCapacity, u32 writeCapacity)
    : CMyStream(flags, readCapacity, writeCapacity), m_maxSize(maxSize), m_blockSize(blockSize == 0 ? 32768 : blockSize > kMaxBlockSize ? kMaxBlockSize : blockSize) {}

CMyStreamBuf::~CMyStreamBuf() {
    Flush();
    Clear();
    // Clear keeps the table for reuse, so it is freed separately here.
    free(m_blocks);
}

void CMyStreamBuf::Clear() {
    DiscardBuffers();
    for (u64 i = 0; i < m_blockCount; i++) free(m_blocks[i]);
    m_blockCount = 0;
    m_firstCapacity = 0;
    m_size = 0;
    m_position = 0;
}

void CMyStreamBuf::SyncWrites() {
    // Writing out moves the raw position up to the logical one; a clean
    // buffer (read-ahead) is left alone.
    if (m_write != nullptr && m_write->dirty) FlushWriteBuffer();
}

u32 CMyStreamBuf::RawRead(void* dst, u32 count) {
    // The subtraction cannot wrap because m_position stays at or below m_size.
    u64 n = m_size - m_position < count ? m_size - m_position : count;
    u8* out = static_cast<u8*>(dst);
    for (u64 done = 0; done < n;) {
        u64 index = m_position / m_blockSize, offset = m_position % m_blockSize;
        // Each pass stops at a block edge: with 32768-byte blocks, 20 bytes from position 32760
        // are copied as 8 and then 12.
        u64 k = m_blockSize - offset < n - done ? m_blockSize - offset : n - done;
        memcpy(out + done, m_blocks[index] + offset, k);
        done += k;
        m_position += k;
    }
    return static_cast<u32>(n);
}

u32 CMyStreamBuf::RawWrite(const void* src, u32 count) {
    // This test also keeps the subtraction on the next line from wrapping.
    if (m_position >= m_maxSize) return 0;
    u64 n = m_maxSize - m_position < count ? m_maxSize - m_position : count;
    const u8* in = static_cast<const u8*>(src);
    u64 done = 0;
    while (done < n) {
        u64 index = m_position / m_blockSize, offset = m_position % m_blockSize;
        u64 k = m_blockSize - offset < n - done ? m_blockSize - offset : n - done;
        // Pieces copied before a failed reservation stay written and are counted in done and
        // m_size.
        if (!ReserveBlock(index, offset + k)) break;
        memcpy(m_blocks[index] + offset, in + done, k);
        done += k;
        m_position += k;
    }
    if (m_position > m_size) m_size = m_position;
    return static_cast<u32>(done);
}

bool CMyStreamBuf::ReserveBlock(u64 index, u64 end) {
    if (index < m_blockCount) {
        // Only a growing block 0 can be short of room.
        if (index != 0 || end <= m_firstCapacity) return true;
        // From 256 bytes, an end of 300 grows the block to 512 and an end of 1000 to exactly 1000.
        // The cap below still covers end, which never passes the block size.
        u64 grown = m_firstCapacity * 2 > end ? m_firstCapacity * 2 : end;
        if (grown > m_blockSize) grown = m_blockSize;
        u8* block = static_cast<u8*>(realloc(m_blocks[0], grown));
        if (block == nullptr) return false;
        m_blocks[0] = block;
        m_firstCapacity = grown;
        return true;
    }
    // With a growing start and a step of 256 the table goes 4, 8, 16 up to 256, then 512, 768;
    // otherwise it starts at 256 and adds 256 each time.
    if (m_blockCount == m_tableCapacity) {
        // A growing start doubles a small table; else it grows by steps.
        u64 cap = !m_growingStart ? m_tableCapacity + m_tableStep
                  : m_tableCapacity == 0 ? 4
                  : m_tableCapacity < m_tableStep ? m_tableCapacity * 2
                                                  : m_tableCapacity + m_tableStep;
        u8** table = static_cast<u8**>(realloc(m_blocks, cap * sizeof(u8*)));
        // A failed realloc leaves the old table valid, so m_blocks and m_tableCapacity change only
        // after this test.
        if (table == nullptr) return false;
        m_blocks = table;
        m_tableCapacity = cap;
    }
    u64 bytes = m_blockSize;
    if (index == 0 && m_growingStart) {
        bytes = end > kFirstBlockStart ? end : kFirstBlockStart;
        if (bytes > m_blockSize) bytes = m_blockSize;
    }
    u8* block = static_cast<u8*>(malloc(bytes));
    if (block == nullptr) return false;
    if (index == 0) m_firstCapacity = bytes;
    // Appending is right only because index equals m_blockCount here; a write never starts beyond
    // the stored data.
    m_blocks[m_blockCount++] = block;
    return true;
}

bool CMyStreamBuf::RawSetEnd() {
    // Blocks past the new end stay allocated, and later writes fill them again.
    m_size = m_position;
    return true;
}

bool CMyStreamBuf::RawSeek(i64 offset, u64* newPos, u32 whence) {
    u64 base = whence == 1 ? m_position : whence == 2 ? m_size : 0;
    u64 target;
    // Adding 1 before negating avoids overflow for the lowest i64 value. Offset -5 gives the
    // distance 5, so base 100 becomes 95 and base 3 becomes 0.
    if (offset < 0) target = base < static_cast<u64>(-(offset + 1)) + 1 ? 0 : base - (static_cast<u64>(-(offset + 1)) + 1);
    else target = m_size - base < static_cast<u64>(offset) ? m_size : base + static_cast<u64>(offset);
    if (target > m_size) target = m_size;
    m_position = target;
    if (newPos != nullptr) *newPos = target;
    return true;
}

// Only the last piece can be shorter than a block: 70000 bytes in 32768-byte blocks arrive as
// 32768, 32768 and 4464. An empty stream makes no call.
template <class F>
void CMyStreamBuf::ForEachBlockPiece(F&& consume) const {
    for (u64 pos = 0; pos < m_size; pos += m_blockSize) {
        u64 n = m_size - pos < m_blockSize ? m_size - pos : m_blockSize;
        consume(m_blocks[pos / m_blockSize], n);
    }
}

u32 CMyStreamBuf::ComputeCksum(u32* size) {
    SyncWrites();
    CksumState st{0, 0};
    ForEachBlockPiece([&](const u8* p, u64 n) { CksumUpdate(&st, p, static_cast<u32>(n)); });
    if (size != nullptr) *size = st.count;
    return CksumFinalLength(&st, m_size);
}

u64 CMyStreamBuf::ComputeCrc() {
    SyncWrites();
    u64 crc = ~0ull;
    ForEachBlockPiece([&](const u8* p, u64 n) { crc = Crc64Update(p, n, crc); });
    return crc;
}

u64 CMyStreamBuf::GetRange(u64 offset, const u8** data, u64 count, void** block) {
    if (block == nullptr || data == nullptr) return 0;
    *block = nullptr;
    SyncWrites();
    if (offset >= m_size) return 0;
    u64 n = count < m_size - offset ? count : m_size - offset;
    if (n == 0) return 0;
    u64 index = offset / m_blockSize, within = offset % m_blockSize;
    // With 32768-byte blocks, 8 bytes from offset 32760 just fit and are handed out in place; 9
    // bytes cross the edge and take the copying path.
    if (within + n <= m_blockSize) {
        *data = m_blocks[index] + within;
        return n;
    }
    return CMyStream::GetRange(offset, data, n, block);
}

u64 CMyStreamBuf::WriteTo(CMyStream* target) {
    SyncWrites();
    ForEachBlockPiece([&](const u8* p, u64 n) { target->Write(p, static_cast<u32>(n)); });
    return m_size;
}

u32 CMyStreamBuf::Append(const void* data, u32 count) {
    // Pending bytes must land first, since they may extend m_size, which is where the append
    // begins.
    SyncWrites();
    u64 saved = m_position;
    m_position = m_size;
    u32 written = RawWrite(data, count);
    // Restoring the raw position keeps any read-ahead in the buffer in step with it.
    m_position = saved;
    return written;
}
