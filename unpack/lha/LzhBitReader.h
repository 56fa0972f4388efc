#pragma once
// Bits of an LHA or ARJ member, most significant first, through a 16-bit
// bit buffer with a byte in hand (the LZH family's reader). Bytes are taken
// from the archive stream while the member's packed size lasts, so a decoder
// never reads into the next member. Zeros fill the look-ahead after the last
// byte, but a decoder that takes one of them has run past its data: that
// throws kUnpackDecodeError (damaged data, not an endless run of zeros). A
// stream that ends before the packed size is used up throws the reader's
// read error.

#include "core/winport/WinTypes.h"

class CMyStream;

class LzhBitReader {
public:
    // packedSize: bytes of the member from the stream's current position;
    // readError: the i32 thrown when the stream ends early.
    LzhBitReader(CMyStream* stream, u64 packedSize, i32 readError);

    // Loads the first 16 bits.
    void Start() { Fill(16); }
    // The next 16 bits, not consumed.
    u32 Peek() const { return m_bits; }
    // Drops n bits (at most 16) and loads as many.
    void Fill(u32 n) {
        m_bits = (m_bits << n) & 0xFFFF;
        while (n > m_inHandCount) {
            n -= m_inHandCount;
            m_bits |= (m_inHand << n) & 0xFFFF;
            if (m_index != m_fill) {
                m_inHand = m_buffer[m_index++];
            } else {
                LoadPastBuffer();
            }
            m_inHandCount = 8;
        }
        m_inHandCount -= n;
        m_bits |= m_inHand >> m_inHandCount;
        if (m_zeroBits > 16 + m_inHandCount) ThrowOverrun();
    }
    // Takes n bits (0 to 16).
    u32 Get(u32 n) {
        u32 x = n == 0 ? 0 : m_bits >> (16 - n);
        Fill(n);
        return x;
    }
    // The next packed byte outside the bit buffer, for decoders that read
    // whole bytes; -1 once the packed size is used up.
    int NextByte();

private:
    // The next byte into m_inHand when the buffer is used up: a new load, or
    // a zero once the packed size is (counted in m_zeroBits).
    void LoadPastBuffer();
    [[noreturn]] static void ThrowOverrun();

    CMyStream* m_stream;
    u64 m_remaining;  // packed bytes not yet loaded into m_buffer
    i32 m_readError;
    u32 m_bits = 0;   // 16 bits, highest first
    u32 m_inHand = 0;
    u32 m_inHandCount = 0;  // bits of m_inHand not yet moved into m_bits
    u8 m_buffer[4096];
    u32 m_fill = 0;
    u32 m_index = 0;
    u32 m_zeroBits = 0;  // zero bits fed after the packed data (at most 24 in flight)
};
