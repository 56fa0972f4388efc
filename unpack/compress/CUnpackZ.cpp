/*
 * Presents one LZW-compressed stream as a single archive item and decodes it on demand. Open reads
 * three header bytes and lists the item; Extract checks the index and hands over to Decode, which
 * rewinds the input and checks the header itself. Decode draws codes from BitInput, unwinds each
 * into a stack that shares one allocation with the suffix table, and passes the bytes through an
 * 8192-byte output buffer.
 */
#include "unpack/compress/CUnpackZ.h"

#include <cstdlib>
#include <cstring>

#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kBufferSize = 8192;
constexpr u32 kTableSize = 1u << 16;
constexpr u32 kStackSize = kTableSize + 1;
constexpr u32 kClear = 256;

// Bits of the input, lowest first, read through the 8192-byte buffer.
struct BitInput {
    CMyStream* stream;
    u8* buffer;
    u64 base = 0;  // bit position of buffer[0]
    u32 fill = 0;  // bytes in the buffer
    bool end = false;
    bool failed = false;

    // Makes bits [position, position + width) available; false at the end.
    bool Ensure(u64 position, u32 width) {
        for (;;) {
            u64 needEnd = position + width;  // in bits
            if (needEnd <= base + u64(fill) * 8) return true;
            if (end) return false;
            // Keep from the byte that holds position on.
            u32 keep = u32((position - base) / 8);
            // A group skip can put position past the buffered bytes; then all of them are dropped
            // and the next round reads on from there.
            if (keep > fill) keep = fill;
            memmove(buffer, buffer + keep, fill - keep);
            fill -= keep;
            base += u64(keep) * 8;
            u32 got = stream->Read(buffer + fill, kBufferSize - fill);
            if (got == 0) end = true;
            fill += got;
        }
    }
    // Needs a successful Ensure for the same range. A shift of at most 7 plus 16 code bits makes
    // 23, so four bytes are enough for a code.
    u32 Get(u64 position, u32 width) {
        u32 byte = u32((position - base) / 8);
        u32 shift = u32((position - base) % 8);
        u32 window = 0;
        for (u32 i = 0; i < 4 && byte + i < fill; i++) window |= u32(buffer[byte + i]) << (8 * i);
        return (window >> shift) & ((1u << width) - 1);
    }
};

// The first bit position at or after position that starts a group of
// width-byte groups counted from groupStart.
u64 NextGroup(u64 position, u64 groupStart, u32 width) {
    // With groupStart 24 and width 9 a group is 72 bits: position 51 moves up to 96, and 96 itself
    // stays.
    u64 groupBits = u64(width) * 8;
    u64 used = position - groupStart;
    return groupStart + (used + groupBits - 1) / groupBits * groupBits;
}

}  // namespace

// A failed allocation is not reported here; Decode tests all four pointers before using them.
CUnpackZ::CUnpackZ(CMyStream* input) : CUnpackT(input) {
    m_input8 = static_cast<u8*>(malloc(kBufferSize));
    m_output8 = static_cast<u8*>(malloc(kBufferSize));
    m_suffix = static_cast<u8*>(calloc(kTableSize + kStackSize, 1));
    m_prefix = static_cast<u16*>(malloc(kTableSize * sizeof(u16)));
}

CUnpackZ::~CUnpackZ() {
    free(m_input8);
    free(m_output8);
    free(m_suffix);
    free(m_prefix);
}

i32 CUnpackZ::Open(u64* count) {
    u8 head[3];
    *count = GetItemCount();
    if (m_input->Seek(0, 0) != 0 || !m_input->ReadExact(head, 3)) return kUnpackBadDirectory;
    // Without the magic the item is still listed, and Decode refuses it later. A 1000-byte file
    // with the magic gives 997 packed bytes and an estimate of 1994.
    u64 start = head[0] == 0x1F && head[1] == 0x9D ? 3 : 0;
    u64 size = m_input->GetSize();
    u64 packed = size != CMyStream::kSeekFailed && size > start ? size - start : 0;
    ZIPLIBITEM32 item;
    item.method = 8;
    item.attributes = 0x20;
    item.SetSizes(packed, 2 * packed, start);
    AppendItemCopy(item, L"unnamed", nullptr, 0, nullptr);
    *count = GetItemCount();
    return kUnpackOk;
}

i32 CUnpackZ::Extract(u64 index, CMyStream* output, u32* /*crc*/, u32* /*kind*/) {
    if (ItemAt(index) == nullptr) return -7;
    return Decode(output);
}

i32 CUnpackZ::Decode(CMyStream* output) {
    if (m_input8 == nullptr || m_output8 == nullptr || m_suffix == nullptr || m_prefix == nullptr)
        return kUnpackNoMemory;
    if (m_input->Seek(0, 0) != 0) return kUnpackReadError;
    BitInput in{m_input, m_input8};
    if (!in.Ensure(0, 24)) return in.fill < 3 && !in.failed ? kUnpackUnknownType : kUnpackReadError;
    if (m_input8[0] != 0x1F || m_input8[1] != 0x9D) return kUnpackUnknownType;
    // The third byte holds the maximum width in its low five bits and block mode in its top bit:
    // 0x90 means 16 bits with block mode.
    u32 maxBits = m_input8[2] & 0x1F;
    bool blockMode = (m_input8[2] & 0x80) != 0;
    if (maxBits > 16) return kUnpackUnknownType;
    u32 maxMaxCode = 1u << maxBits;
    // Strings unwind last byte first, so the stack fills from its top end downwards and is then
    // read forwards.
    u8* stack = m_suffix + kTableSize;

    u32 width = 9;
    u32 maxCode = (1u << width) - 1;
    u32 freeCode = blockMode ? 257 : 256;
    u64 pos = 24, groupStart = 24;
    i64 oldCode = -1;
    u8 finChar = 0;
    u32 outFill = 0;
    u64 written = 0;
    memset(m_prefix, 0, 256 * sizeof(u16));
    for (u32 i = 0; i < 256; i++) m_suffix[i] = u8(i);

    auto flush = [&]() -> i32 {
        if (outFill == 0) return kUnpackOk;
        // Tested before writing, so a chunk that would cross the limit is refused whole: with a
        // limit of 10000 and two full chunks, only the first 8192 bytes go out.
        if (written + outFill > m_userValue) return kUnpackOverflow;
        if (output->Write(m_output8, outFill) != outFill) return kUnpackWriteError;
        written += outFill;
        outFill = 0;
        return kUnpackOk;
    };
    // A code no compressor writes ends the data (damaged, or other bytes
    // after it): what decoded before it goes out, as uncompress gives it.
    auto damaged = [&]() -> i32 {
        const i32 rc = flush();
        return rc != kUnpackOk ? rc : kUnpackBadCrc;
    };

    for (;;) {
        if (freeCode > maxCode) {
            // Wider codes start with a new group.
            pos = NextGroup(pos, groupStart, width);
            groupStart = pos;
            width++;
            // At the maximum width the bound is one above the largest code. For 12 bits it is
            // 4096, where freeCode stops growing, so the width does not rise again.
            maxCode = width == maxBits ? maxMaxCode : (1u << width) - 1;
        }
        if (!in.Ensure(pos, width)) break;
        u32 code = in.Get(pos, width);
        pos += width;
        if (oldCode == -1) {
            if (code >= 256) return damaged();
            finChar = u8(code);
            oldCode = code;
            m_output8[outFill++] = finChar;
            if (outFill == kBufferSize) {
                i32 rc = flush();
                if (rc != kUnpackOk) return rc;
            }
            continue;
        }
        // Must come before the freeCode test: right after a clear freeCode is 256 too, and a
        // second clear would pass for a new entry.
        if (code == kClear && blockMode) {
            memset(m_prefix, 0, kTableSize * sizeof(u16));
            // 256 and not 257, because oldCode is kept: the next code still adds an entry, which
            // lands on the unreachable number 256, and the first usable one gets 257.
            freeCode = 256;
            pos = NextGroup(pos, groupStart, width);
            groupStart = pos;
            width = 9;
            maxCode = (1u << width) - 1;
            continue;
        }
        u32 inCode = code;
        u32 depth = 0;
        // A code equal to freeCode names the entry about to be added: the previous string plus its
        // own first byte. In block mode "aaa" can arrive as 97, 257; the second code finds
        // freeCode at 257 and yields "aa".
        if (code >= freeCode) {
            if (code > freeCode) return damaged();
            stack[kStackSize - ++depth] = finChar;
            code = u32(oldCode);
        }
        while (code >= 256) {
            // Leaves one free place for the first byte of the string, which is pushed after the
            // loop.
            if (depth + 1 >= kStackSize) return damaged();
            stack[kStackSize - ++depth] = m_suffix[code];
            code = m_prefix[code];
        }
        finChar = m_suffix[code];
        stack[kStackSize - ++depth] = finChar;
        for (u32 i = kStackSize - depth; i < kStackSize; i++) {
            m_output8[outFill++] = stack[i];
            if (outFill == kBufferSize) {
                i32 rc = flush();
                if (rc != kUnpackOk) return rc;
            }
        }
        // The new entry is the previous string plus the first byte of this one, known only after
        // unwinding. A full table stays as it is until a clear code.
        if (freeCode < maxMaxCode) {
            m_prefix[freeCode] = u16(oldCode);
            m_suffix[freeCode] = finChar;
            freeCode++;
        }
        // The code as read, since code itself has been unwound to a literal by now.
        oldCode = inCode;
    }
    return flush();
}
