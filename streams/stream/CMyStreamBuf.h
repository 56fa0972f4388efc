#pragma once
// A growable stream in memory, kept in fixed-size blocks that never move:
// scratch space for decoded and rebuilt data and mail parts held in memory.
// Growing costs a new block (and now and then a larger block table), never a
// copy of what is stored; ranges inside one block are handed out in place.

#include "streams/stream/CMyStream.h"

class CMyStreamBuf : public CMyStream {
public:
    static constexpr u64 kTableStep = 256;  // block-table entries added per growth
    static constexpr u64 kUnlimited = ~0ull;
    static constexpr u64 kMaxBlockSize = 1ull << 30;  // larger requests are cut to it

    // blockSize bytes per block (0 is taken as 32768, at most kMaxBlockSize); writes stop at
    // maxSize (kUnlimited: none). The buffer arguments are CMyStream's.
    CMyStreamBuf(u64 blockSize, u64 maxSize, u32 flags, u32 readCapacity, u32 writeCapacity);
    // Writes pending buffered bytes into the blocks, then frees everything.
    ~CMyStreamBuf() override;

    // Empties both buffers without writing, frees every block; size and
    // position become 0 (the block table stays allocated).
    void Clear();
    // Writes the whole content, block by block, with target->Write (its
    // results are ignored); returns the size. The own position does not move.
    u64 WriteTo(CMyStream* target);
    // Writes at the end without moving the position; returns the bytes written.
    u32 Append(const void* data, u32 count);
    // Block 0 then starts at kFirstBlockStart bytes and doubles as data
    // arrives until it is a whole block, and the block table starts small:
    // for streams that are mostly tiny, such as the bodies of a mail with
    // thousands of parts. Call it before the first write. Block 0 may then
    // move while it grows: a range of it from GetRange is valid only until
    // the next write.
    void SetGrowingStart() { m_growingStart = true; }
    static constexpr u64 kFirstBlockStart = 256;

    u32 RawRead(void* dst, u32 count) override;
    // Stops at the maximum size or when a block cannot be allocated; returns
    // the bytes written up to there.
    u32 RawWrite(const void* src, u32 count) override;
    bool RawSetEnd() override;
    // Clamps to [0, size]; always succeeds.
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override;
    bool IsOpen() override { return true; }
    u32 ComputeCksum(u32* size) override;
    u64 ComputeCrc() override;
    // Inside one block: *data points into it and *block is null. Across
    // blocks: a heap copy, as CMyStream::GetRange makes.
    u64 GetRange(u64 offset, const u8** data, u64 count, void** block) override;

    u64 m_tableStep = kTableStep;
    u64 m_tableCapacity = 0;
    u64 m_blockCount = 0;
    u8** m_blocks = nullptr;  // block i holds bytes [i * blockSize, (i + 1) * blockSize)
    u64 m_size = 0;
    u64 m_position = 0;
    u64 m_maxSize;
    u64 m_blockSize;
    u64 m_firstCapacity = 0;  // bytes allocated for block 0 (below m_blockSize only while it grows)
    bool m_growingStart = false;

private:
    // Writes out buffered bytes so the blocks hold the whole content; the
    // logical position stays as it was.
    void SyncWrites();
    template <class F>
    void ForEachBlockPiece(F&& consume) const;
    // Makes room for block index up to byte end (within the block); false
    // when memory runs out.
    bool ReserveBlock(u64 index, u64 end);
};
