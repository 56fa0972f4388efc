#pragma once
// Bit-level writers for hand-made compressed streams in the ZIP decoder
// tests: bits least significant first (as deflate, implode and shrink store
// them) and canonical Huffman codes.

#include <cstddef>
#include <vector>

#include "core/winport/WinTypes.h"

namespace ziptest {

// Writes bits least significant first, as deflate stores them.
class BitWriter {
public:
    void Put(u32 value, u32 bits) {
        for (u32 i = 0; i < bits; i++) PutBit((value >> i) & 1);
    }
    // A Huffman code goes most significant bit first.
    void PutCode(u32 code, u32 length) {
        for (u32 i = length; i-- > 0;) PutBit((code >> i) & 1);
    }
    void Align() {
        while (bits_ % 8) PutBit(0);
    }
    size_t BitCount() const { return bits_; }
    std::vector<u8> Done() {
        Align();
        return out_;
    }

private:
    void PutBit(u32 b) {
        if (bits_ % 8 == 0) out_.push_back(0);
        out_.back() |= u8(b << (bits_ % 8));
        bits_++;
    }
    std::vector<u8> out_;
    size_t bits_ = 0;
};

// Canonical codes for the lengths (RFC 1951, 3.2.2).
inline std::vector<u32> Canonical(const std::vector<u8>& lengths) {
    u32 count[16] = {}, next[16] = {};
    for (u8 l : lengths) count[l]++;
    count[0] = 0;
    u32 code = 0;
    for (u32 bits = 1; bits < 16; bits++) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<u32> codes(lengths.size());
    for (size_t i = 0; i < lengths.size(); i++)
        if (lengths[i]) codes[i] = next[lengths[i]]++;
    return codes;
}

}  // namespace ziptest
