#pragma once
// NsisSink: the output of a decoder run over an installer's data that keeps
// only what the reader asks for: it drops the first bytes up to a block,
// reads the block's 4-byte size word, then hands the block's bytes to a
// stream or a buffer. Once done it refuses further bytes, which stops the decoder:
// nothing beyond the wanted part is decoded or kept.

#include "streams/stream/CMyStream.h"

class NsisSink : public CMyStream {
public:
    NsisSink() : CMyStream(0, 0, 0) {}

    // Copy mode: skip bytes, then (sizeWord) a size word giving the count,
    // or else count bytes, to target or into buffer (capacity bytes). At
    // most limit bytes go out; more sets Overflow().
    void Copy(u64 skip, bool sizeWord, u64 count, CMyStream* target, u8* buffer, u64 capacity, u64 limit);

    bool Done() const { return m_done; }
    bool Overflow() const { return m_overflow; }
    bool WriteFailed() const { return m_writeFailed; }
    u64 Copied() const { return m_copied; }
    u64 Seen() const { return m_seen; }

    u32 RawRead(void*, u32) override { return 0; }
    u32 RawWrite(const void* src, u32 count) override;
    bool RawSetEnd() override { return false; }
    bool RawSeek(i64, u64* newPos, u32) override {
        if (newPos != nullptr) *newPos = m_seen;
        return true;
    }
    bool IsOpen() override { return true; }

private:
    u32 CopyBytes(const u8* p, u32 n);

    u64 m_seen = 0;  // bytes the decoder produced so far
    u64 m_skip = 0;
    bool m_sizeWord = false;
    u8 m_word[4] = {};  // the size word being read
    u32 m_wordFill = 0;
    u64 m_left = 0;
    CMyStream* m_target = nullptr;
    u8* m_buffer = nullptr;
    u64 m_capacity = 0;
    u64 m_limit = ~0ull;
    u64 m_copied = 0;
    bool m_done = false;
    bool m_overflow = false;
    bool m_writeFailed = false;
};
