// The two compressing methods of ZOO members: LZW (method 1, codes of 9 to
// 13 bits with clear and end codes) and LZH (method 2, LHA's static Huffman
// blocks with an 8 KiB window).
#include <cstdlib>
#include <cstring>
#include <new>

#include "streams/stream/CMyStream.h"
#include "unpack/zoo/CUnpackZoo.h"

namespace {

constexpr u32 kOutputSize = 8192;

// Bits of the member, lowest first (LZW) or highest first (LZH), read in
// loads; zeros past the end of the available data.
struct ZooInput {
    CMyStream* stream;
    u64 remaining;  // bytes that may still be loaded
    u8 buffer[4096];
    u32 fill = 0;
    u32 index = 0;
    bool ended = false;  // every available byte has been taken

    ZooInput(CMyStream* source, u64 limit) : stream(source), remaining(limit) {}

    int NextByte() {
        if (index == fill) {
            u32 want = remaining < sizeof(buffer) ? u32(remaining) : u32(sizeof(buffer));
            fill = want != 0 ? stream->Read(buffer, want) : 0;
            index = 0;
            remaining -= fill;
            if (fill == 0) {
                ended = true;
                return -1;
            }
        }
        return buffer[index++];
    }
};

// Output through an 8 KiB buffer into the reader's WriteOutput.
template <class Write>
struct ZooOutput {
    u8 data[kOutputSize];
    u32 fill = 0;
    Write write;
    i32 failed = 0;
    explicit ZooOutput(Write w) : write(w) {}
    void Put(u8 b) {
        data[fill++] = b;
        if (fill == kOutputSize) Flush();
    }
    void Flush() {
        if (failed == 0 && fill != 0) failed = write(data, fill);
        fill = 0;
    }
};

}  // namespace

i32 CUnpackZoo::DecodeLzw(u64 packedSize) {
    constexpr u32 kClear = 256, kEnd = 257, kFirstFree = 258, kMaxBits = 13, kTableSize = 8193;
    constexpr u32 kStackSize = kTableSize + 2;
    struct Entry {
        u16 next;
        u8 ch;
    };
    Entry* table = static_cast<Entry*>(calloc(kTableSize, sizeof(Entry)));
    u8* stack = static_cast<u8*>(malloc(kStackSize));
    auto* out = new (std::nothrow) ZooOutput([this](const u8* d, u32 n) { return WriteOutput(d, n); });
    if (table == nullptr || stack == nullptr || out == nullptr) {
        free(table);
        free(stack);
        delete out;
        return kUnpackNoMemory;
    }
    // The end code ends the member; data that runs out before it (within
    // the packed size: the next member is not read) is damage.
    ZooInput in(m_input, packedSize);
    u32 bitBuffer = 0, bitCount = 0;
    auto readCode = [&](u32 width, u32* code) {
        while (bitCount < width) {
            int b = in.NextByte();
            if (b < 0) return false;
            bitBuffer |= u32(b) << bitCount;
            bitCount += 8;
        }
        *code = bitBuffer & ((1u << width) - 1);
        bitBuffer >>= width;
        bitCount -= width;
        return true;
    };
    u32 width = 9, limit = 512, freeCode = kFirstFree;
    u32 oldCode = 0, finChar = 0;
    i32 rc = kUnpackOk;
    for (;;) {
        u32 code;
        if (!readCode(width, &code)) {
            rc = kUnpackDecodeError;  // the data ended without an end code
            break;
        }
        if (code == kClear) {
            width = 9;
            limit = 512;
            freeCode = kFirstFree;
            if (!readCode(width, &code)) {
                rc = kUnpackDecodeError;
                break;
            }
            if (code == kEnd) break;  // clear then end: an empty member
            oldCode = finChar = code;
            out->Put(u8(code));
            if (out->failed) break;
            continue;
        }
        if (code == kEnd) break;
        u32 inCode = code;
        u32 depth = 0;
        bool bad = false;
        if (code >= freeCode) {
            stack[depth++] = u8(finChar);
            code = oldCode;
        }
        while (code > 255) {
            if (depth >= kStackSize - 1 || code >= kTableSize) {
                bad = true;
                break;
            }
            stack[depth++] = table[code].ch;
            code = table[code].next;
        }
        if (bad) {
            rc = kUnpackBadCrc;
            break;
        }
        finChar = code;
        stack[depth++] = u8(code);
        while (depth != 0) out->Put(stack[--depth]);
        if (out->failed) break;
        if (freeCode < kTableSize) {
            table[freeCode].ch = u8(finChar);
            table[freeCode].next = u16(oldCode);
            freeCode++;
            if (freeCode >= limit && width < kMaxBits) {
                width++;
                limit <<= 1;
            }
        }
        oldCode = inCode;
    }
    out->Flush();
    if (rc == kUnpackOk) rc = out->failed;
    free(table);
    free(stack);
    delete out;
    return rc;
}

namespace {

// Canonical Huffman code of LHA's static blocks, decoded bit by bit.
struct LzhCode {
    static constexpr u32 kMaxLength = 16;
    u16 counts[kMaxLength + 1];
    u16 symbols[512];
    i32 constant = -1;  // a table of one symbol sent without bits

    // False for an oversubscribed set of lengths.
    bool Build(const u8* lengths, u32 n) {
        constant = -1;
        memset(counts, 0, sizeof(counts));
        for (u32 i = 0; i < n; i++) counts[lengths[i]]++;
        counts[0] = 0;
        i32 left = 1;
        for (u32 len = 1; len <= kMaxLength; len++) {
            left = left * 2 - counts[len];
            if (left < 0) return false;
        }
        u16 offsets[kMaxLength + 2];
        offsets[1] = 0;
        for (u32 len = 1; len <= kMaxLength; len++) offsets[len + 1] = u16(offsets[len] + counts[len]);
        for (u32 i = 0; i < n; i++)
            if (lengths[i] != 0) symbols[offsets[lengths[i]]++] = u16(i);
        return true;
    }
};

struct LzhBits {
    ZooInput* in;
    u32 buffer = 0;  // bits, highest first
    u32 count = 0;

    u32 Bit() {
        if (count == 0) {
            int b = in->NextByte();
            buffer = b < 0 ? 0 : u32(b);
            count = 8;
        }
        count--;
        return (buffer >> count) & 1;
    }
    u32 Get(u32 n) {
        u32 v = 0;
        while (n-- != 0) v = (v << 1) | Bit();
        return v;
    }
    // A symbol of the code; -1 for a code that is not in the table.
    i32 Decode(const LzhCode& c) {
        if (c.constant >= 0) return c.constant;
        i32 code = 0, first = 0, index = 0;
        for (u32 len = 1; len <= LzhCode::kMaxLength; len++) {
            code |= i32(Bit());
            i32 count = c.counts[len];
            if (code - count < first) return c.symbols[index + (code - first)];
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        return -1;
    }
};

constexpr u32 kNC = 510, kNT = 19, kNP = 14;

// Code lengths of the pre-code or the position code: n in nbits bits, the
// lengths (7 and more as a unary run), and after index special a 2-bit run
// of zeros.
bool ReadPtLengths(LzhBits* bits, LzhCode* code, u32 nn, u32 nbits, i32 special) {
    u8 lengths[kNT > kNP ? kNT : kNP] = {};
    u32 n = bits->Get(nbits);
    if (n == 0) {
        u32 c = bits->Get(nbits);
        if (c >= nn) return false;
        code->constant = i32(c);
        return true;
    }
    if (n > nn) return false;
    u32 i = 0;
    while (i < n) {
        u32 c = bits->Get(3);
        if (c == 7)
            while (bits->Bit() == 1) {
                if (++c > LzhCode::kMaxLength) return false;
            }
        lengths[i++] = u8(c);
        if (i32(i) == special) {
            u32 zeros = bits->Get(2);
            while (zeros-- != 0 && i < nn) lengths[i++] = 0;
        }
    }
    return code->Build(lengths, nn);
}

bool ReadCharLengths(LzhBits* bits, LzhCode* pre, LzhCode* code) {
    u8 lengths[kNC] = {};
    u32 n = bits->Get(9);
    if (n == 0) {
        u32 c = bits->Get(9);
        if (c >= kNC) return false;
        code->constant = i32(c);
        return true;
    }
    if (n > kNC) return false;
    u32 i = 0;
    while (i < n) {
        i32 c = bits->Decode(*pre);
        if (c < 0) return false;
        if (c <= 2) {
            u32 run = c == 0 ? 1 : c == 1 ? bits->Get(4) + 3 : bits->Get(9) + 20;
            while (run-- != 0) {
                if (i >= kNC) return false;
                lengths[i++] = 0;
            }
        } else {
            lengths[i++] = u8(c - 2);
        }
    }
    return code->Build(lengths, kNC);
}

}  // namespace

i32 CUnpackZoo::DecodeLzh(u64 packedSize) {
    constexpr u32 kWindow = 8192;
    struct State {
        ZooInput in;
        u8 window[kWindow] = {};
        LzhCode pre{}, chars{}, positions{};
        State(CMyStream* source, u64 limit) : in(source, limit) {}
    };
    State* s = new (std::nothrow) State(m_input, packedSize);
    if (s == nullptr) return kUnpackNoMemory;
    LzhBits bits{&s->in};
    u32 pos = 0;  // window position; the window is written out as it fills
    u32 flushed = 0;
    i32 rc = kUnpackOk;
    auto flush = [&]() {
        if (rc == kUnpackOk && pos > flushed) rc = WriteOutput(s->window + flushed, pos - flushed);
        flushed = pos == kWindow ? 0 : pos;
        if (pos == kWindow) pos = 0;
    };
    for (;;) {
        u32 blockCount = bits.Get(16);
        // A block count of 0 ends the member; so does the end of the data.
        if (blockCount == 0 || s->in.ended) break;
        if (!ReadPtLengths(&bits, &s->pre, kNT, 5, 3) || !ReadCharLengths(&bits, &s->pre, &s->chars) ||
            !ReadPtLengths(&bits, &s->positions, kNP, 4, -1)) {
            rc = kUnpackBadCrc;
            break;
        }
        while (blockCount-- != 0 && rc == kUnpackOk) {
            i32 c = bits.Decode(s->chars);
            if (s->in.ended) {
                rc = kUnpackDecodeError;  // a block that runs past the packed data
                break;
            }
            if (c < 0) {
                rc = kUnpackBadCrc;
                break;
            }
            if (c < 256) {
                s->window[pos++] = u8(c);
                if (pos == kWindow) flush();
                continue;
            }
            u32 length = u32(c) - 256 + 3;
            i32 p = bits.Decode(s->positions);
            if (p < 0) {
                rc = kUnpackBadCrc;
                break;
            }
            u32 distance = p == 0 ? 0 : (1u << (p - 1)) + bits.Get(u32(p) - 1);
            u32 from = (pos - distance - 1) & (kWindow - 1);
            while (length-- != 0 && rc == kUnpackOk) {
                s->window[pos++] = s->window[from];
                from = (from + 1) & (kWindow - 1);
                if (pos == kWindow) flush();
            }
        }
        if (rc == kUnpackOk && s->in.ended) rc = kUnpackDecodeError;
        if (rc != kUnpackOk) break;
    }
    flush();
    delete s;
    return rc;
}
