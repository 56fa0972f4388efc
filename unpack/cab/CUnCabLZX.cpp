/*
 * Decodes LZX data from a cabinet folder into a sliding window, one frame of up to 32768 bytes at
 * a time. Decompress first hands out what is left of the last frame, then decodes further frames
 * until the requested count is met. DecodeFrame fills a frame from one or more blocks:
 * ReadBlockHeader sets up a block's tables and DecodeRun expands its symbols into the window. All
 * input passes through the bit buffer or, for uncompressed blocks, the raw byte path, and both are
 * fed by Refill. Failures are kept in m_error, which makes later calls fail the same way.
 */
#include "unpack/cab/CUnCabLZX.h"

#include <cstdlib>
#include <cstring>

#include "unpack/frame/ArchiveTypes.h"

namespace {

constexpr u32 kFrame = 32768;
constexpr u32 kVerbatim = 1, kAligned = 2, kUncompressed = 3;
// Number of position slots for windows of 2^15 to 2^21 bytes, indexed by windowBits - 15.
const u8 kSlots[7] = {30, 32, 34, 36, 38, 42, 50};

}  // namespace

CUnCabLZX::~CUnCabLZX() {
    free(m_window);
    free(m_input);
    free(m_frameBuffer);
}

bool CUnCabLZX::Init(CUnCabIO* io, CMyStream* input, CMyStream* output, u32 windowBits, u32 resetInterval,
                     u32 bufferSize, u64 outputLength) {
    // Rounded up to an even size because input is taken in 16-bit words: 4095 becomes 4096. A size
    // of 0xFFFFFFFF wraps to 0 and is refused below.
    u32 size = (bufferSize + 1) & ~1u;
    if (io == nullptr || windowBits < 15 || windowBits > 21 || size == 0) return false;
    m_windowSize = 1u << windowBits;
    // Zeroed so that a match reaching behind the first decoded byte copies zeros.
    m_window = static_cast<u8*>(calloc(m_windowSize, 1));
    m_input = static_cast<u8*>(malloc(size));
    m_frameBuffer = static_cast<u8*>(malloc(kFrame));
    // Buffers that were obtained stay with the object and are freed by the destructor.
    if (m_window == nullptr || m_input == nullptr || m_frameBuffer == nullptr) return false;
    m_io = io;
    m_in = input;
    m_out = output;
    m_inSize = size;
    m_resetInterval = resetInterval;
    m_outputLength = outputLength;
    m_slots = kSlots[windowBits - 15];
    // 256 literals plus eight length codes per slot: a 15-bit window has 256 + 8 * 30 = 496
    // symbols.
    m_mainElements = 256 + 8 * m_slots;
    for (u32 s = 0; s < 51; s++) {
        // Slots 0 to 3 have no extra bits, then each pair gets one more, up to 17. Each base is
        // the previous base plus the range that slot covers, so the bases run 0, 1, 2, 3, 4, 6, 8,
        // 12.
        m_positionExtra[s] = u8(s < 4 ? 0 : s < 36 ? (s - 2) / 2 : 17);
        m_positionBase[s] = s == 0 ? 0 : m_positionBase[s - 1] + (1u << m_positionExtra[s - 1]);
    }
    memset(m_mainLengths, 0, sizeof(m_mainLengths));
    memset(m_lengthLengths, 0, sizeof(m_lengthLengths));
    return true;
}

bool CUnCabLZX::Refill() {
    // Unread bytes move to the front so that a word split between two reads comes together again.
    u32 kept = m_inEnd - m_inPos;
    if (kept != 0) memmove(m_input, m_input + m_inPos, kept);
    m_inPos = 0;
    m_inEnd = kept;
    i32 got = m_io->Read(m_in, m_input + kept, i32(m_inSize - kept));
    if (got < 0 || (got == 0 && m_inputEnded)) {
        m_error = kUnpackReadError;
        return false;
    }
    if (got == 0) {
        // The stream may stop up to 16 bits before the decoder's last
        // look-ahead: two zero bytes stand in for them once.
        m_input[m_inEnd++] = 0;
        m_input[m_inEnd++] = 0;
        m_inputEnded = true;
        return true;
    }
    m_inEnd += u32(got);
    return true;
}

// Tops the bit buffer up to at least n bits. Words are stored low byte first, but their bits are
// used from the top: the bytes 34 12 form 0x1234, whose first four bits are 1.
bool CUnCabLZX::NeedBits(u32 n) {
    while (m_bitCount < n) {
        while (m_inEnd - m_inPos < 2)
            if (!Refill()) return false;
        u32 word = u32(m_input[m_inPos]) | (u32(m_input[m_inPos + 1]) << 8);
        m_inPos += 2;
        m_bitBuffer = (m_bitBuffer << 16) | word;
        m_bitCount += 16;
    }
    return true;
}

// Takes n bits that an earlier NeedBits has made available; m_bitCount would wrap below zero
// otherwise. Used bits stay in the buffer above m_bitCount and are masked off, so n must be below
// 32.
u32 CUnCabLZX::GetBits(u32 n) {
    if (n == 0) return 0;
    m_bitCount -= n;
    return u32(m_bitBuffer >> m_bitCount) & ((1u << n) - 1);
}

bool CUnCabLZX::ReadSymbol(const CabHuffTable* table, u32* symbol) {
    // Decoding looks at a full 16 bits whatever the code's length, and only the bits of the code
    // found are then consumed. Near the end of the data this look-ahead can ask for more than the
    // stream holds.
    if (!NeedBits(16)) return false;
    u32 length;
    i32 s = DecodeSymbol(table, u32(m_bitBuffer >> (m_bitCount - 16)) & 0xFFFF, &length);
    if (s < 0) {
        m_error = kCabDataError;
        return false;
    }
    GetBits(length);
    *symbol = u32(s);
    return true;
}

bool CUnCabLZX::ReadRawByte(u8* byte) {
    // Bytes taken back from the bit buffer come before those still in the input buffer.
    if (m_rawPos < m_rawEnd) {
        *byte = m_raw[m_rawPos++];
        return true;
    }
    if (m_inPos == m_inEnd && !Refill()) return false;
    *byte = m_input[m_inPos++];
    return true;
}

// Reads code lengths as differences from the values already in the array, so the lengths of the
// previous block must be kept. A small table of 20 symbols, sent first, codes the differences.
bool CUnCabLZX::ReadLengths(u8* lengths, u32 first, u32 last) {
    u8 pre[20];
    for (u8& l : pre) {
        if (!NeedBits(4)) return false;
        l = u8(GetBits(4));
    }
    if (!MakeDecodeTable(&m_preTable, 20, 6, pre, false, false)) {
        m_error = kCabDataError;
        return false;
    }
    for (u32 x = first; x < last;) {
        u32 z;
        if (!ReadSymbol(&m_preTable, &z)) return false;
        if (z == 17 || z == 18) {
            // Runs of zero lengths: symbol 17 covers 4 to 19 entries, symbol 18 covers 20 to 51.
            u32 bits = z == 17 ? 4 : 5;
            if (!NeedBits(bits)) return false;
            u32 run = GetBits(bits) + (z == 17 ? 4 : 20);
            while (run-- > 0) lengths[x++] = 0;
        } else if (z == 19) {
            if (!NeedBits(1)) return false;
            u32 run = GetBits(1) + 4;
            if (!ReadSymbol(&m_preTable, &z)) return false;
            if (z > 16) {
                m_error = kCabDataError;
                return false;
            }
            // The new value is worked out once from the first entry and then used for the whole
            // run of 4 or 5.
            u8 value = u8((lengths[x] + 17 - z) % 17);
            while (run-- > 0) lengths[x++] = value;
        } else {
            // Subtraction modulo 17: an old length of 5 with symbol 2 gives 3, and an old length
            // of 1 with symbol 3 gives 15.
            lengths[x] = u8((lengths[x] + 17 - z) % 17);
            x++;
        }
    }
    return true;
}

bool CUnCabLZX::ReadBlockHeader() {
    // An uncompressed block of odd length is followed by one filler byte, which brings the input
    // back to a 16-bit boundary.
    if (m_blockType == kUncompressed && (m_blockLength & 1) != 0) {
        u8 filler;
        if (!ReadRawByte(&filler)) return false;
    }
    // Three bits of type and 24 bits of length, the length in two parts: high = 0x80 and low = 0
    // give 32768 bytes.
    if (!NeedBits(27)) return false;
    m_blockType = GetBits(3);
    u32 high = GetBits(16);
    m_blockLength = m_blockRemaining = (high << 8) | GetBits(8);
    switch (m_blockType) {
        case kAligned:
            for (u8& l : m_alignedLengths) {
                if (!NeedBits(3)) return false;
                l = u8(GetBits(3));
            }
            // A table that can't be built leaves the switch and ends in the data error below.
            if (!MakeDecodeTable(&m_alignedTable, 8, 7, m_alignedLengths, false, true)) break;
            [[fallthrough]];
        case kVerbatim:
            // Literals and match symbols are sent as two sections, each with its own small table.
            if (!ReadLengths(m_mainLengths, 0, 256) || !ReadLengths(m_mainLengths, 256, m_mainElements)) return false;
            if (!MakeDecodeTable(&m_mainTable, m_mainElements, 12, m_mainLengths, false, true)) break;
            // Call translation is needed only once the byte 0xE8 can occur: here when it has a
            // code, and in an uncompressed block without looking.
            if (m_mainLengths[0xE8] != 0) m_intelStarted = true;
            if (!ReadLengths(m_lengthLengths, 0, kLengthSymbols)) return false;
            if (!MakeDecodeTable(&m_lengthTable, kLengthSymbols, 12, m_lengthLengths, false, true)) break;
            return true;
        case kUncompressed: {
            m_intelStarted = true;
            // Filler up to the next 16-bit boundary: a whole word when the
            // header ended on one.
            u32 drop = m_bitCount % 16;
            if (drop == 0) {
                if (!NeedBits(16)) return false;
                drop = 16;
            }
            GetBits(drop);
            m_rawPos = m_rawEnd = 0;
            // Whole words still in the bit buffer belong to the raw data, so they go back as
            // bytes, low byte first.
            while (m_bitCount >= 16) {
                u32 word = GetBits(16);
                m_raw[m_rawEnd++] = u8(word);
                m_raw[m_rawEnd++] = u8(word >> 8);
            }
            // An uncompressed block brings its own values for the three recent offsets.
            u32* r[3] = {&m_r0, &m_r1, &m_r2};
            for (u32* value : r) {
                u8 b[4];
                for (u8& x : b)
                    if (!ReadRawByte(&x)) return false;
                *value = u32(b[0]) | (u32(b[1]) << 8) | (u32(b[2]) << 16) | (u32(b[3]) << 24);
            }
            return true;
        }
        default: break;
    }
    m_error = kCabDataError;
    return false;
}

// Decodes planned bytes of the current block. The caller keeps planned within both the block and
// the frame, so raw copies stay inside the window.
i32 CUnCabLZX::DecodeRun(u32 planned) {
    if (m_blockType == kUncompressed) {
        for (u32 i = 0; i < planned; i++) {
            if (m_rawPos == m_rawEnd && m_inPos < m_inEnd) {
                // Straight from the input buffer, as much as it holds.
                u32 run = m_inEnd - m_inPos < planned - i ? m_inEnd - m_inPos : planned - i;
                memcpy(m_window + m_windowPos, m_input + m_inPos, run);
                m_inPos += run;
                m_windowPos += run;
                // The loop's own increment adds the last one.
                i += run - 1;
                continue;
            }
            if (!ReadRawByte(m_window + m_windowPos)) return m_error;
            m_windowPos++;
        }
        m_blockRemaining -= planned;
        return 0;
    }
    i64 left = planned;
    while (left > 0) {
        u32 main;
        if (!ReadSymbol(&m_mainTable, &main)) return m_error;
        if (main < 256) {
            m_window[m_windowPos++] = u8(main);
            left--;
            continue;
        }
        // The low three bits are the length code, the rest the slot. Symbol 300 gives 44, so slot
        // 5 and length 4 + 2 = 6; slot 5 has base 6 and one extra bit, so the offset is 4 or 5.
        main -= 256;
        u32 length = main & 7;
        if (length == 7) {
            u32 extra;
            if (!ReadSymbol(&m_lengthTable, &extra)) return m_error;
            length += extra;
        }
        length += 2;
        u32 slot = main >> 3, offset;
        if (slot == 0) {
            offset = m_r0;
        } else if (slot == 1) {
            // Slots 1 and 2 swap the chosen recent offset with the newest one, while a new offset
            // below pushes the oldest out.
            offset = m_r1, m_r1 = m_r0, m_r0 = offset;
        } else if (slot == 2) {
            offset = m_r2, m_r2 = m_r0, m_r0 = offset;
        } else {
            u32 extra = m_positionExtra[slot];
            offset = m_positionBase[slot] - 2;
            // In aligned blocks the lowest three offset bits come from their own table and only
            // the bits above them are read plainly. With five extra bits, two plain bits count
            // eights and the symbol adds 0 to 7.
            if (m_blockType == kAligned && extra >= 3) {
                if (!NeedBits(extra - 3)) return m_error;
                offset += GetBits(extra - 3) << 3;
                u32 aligned;
                if (!ReadSymbol(&m_alignedTable, &aligned)) return m_error;
                offset += aligned;
            } else {
                if (!NeedBits(extra)) return m_error;
                offset += GetBits(extra);
            }
            m_r2 = m_r1, m_r1 = m_r0, m_r0 = offset;
        }
        // A match may not cross the window's end while writing; only its source may wrap. At
        // window position 10 an offset of 100 starts reading 90 bytes before the window's end.
        if (length > m_windowSize - m_windowPos || offset > m_windowSize) return Fail(kCabDataError);
        u32 from = m_windowPos >= offset ? m_windowPos - offset : m_windowSize - (offset - m_windowPos);
        for (u32 k = 0; k < length; k++) {
            m_window[m_windowPos++] = m_window[from++];
            if (from == m_windowSize) from = 0;
        }
        left -= length;
    }
    m_blockRemaining -= planned;
    if (left < 0) {
        // The last match ran past this step: its excess comes out of the
        // block's remaining bytes.
        if (u64(-left) > m_blockRemaining) return Fail(kCabDataError);
        m_blockRemaining -= u32(-left);
    }
    return 0;
}

i32 CUnCabLZX::DecodeFrame(u32 frameSize) {
    for (;;) {
        // The reader learns the total length when it reads the folder's
        // last block, which may happen inside this frame.
        if (m_outputLength != 0) {
            u64 left = m_outputLength > m_bytesOutput ? m_outputLength - m_bytesOutput : 0;
            if (left < frameSize) frameSize = u32(left);
        }
        u32 frameEnd = m_framePos + frameSize;
        // Reaching the frame's end exactly is success; a match that ran across it is damaged data.
        if (m_windowPos >= frameEnd) return m_windowPos == frameEnd ? 0 : Fail(kCabDataError);
        if (m_blockRemaining == 0 && !ReadBlockHeader()) return m_error;
        u32 planned = frameEnd - m_windowPos;
        // A block may span several frames and a frame several blocks, so each step stops at
        // whichever ends first.
        if (planned > m_blockRemaining) planned = m_blockRemaining;
        if (DecodeRun(planned) != 0) return m_error;
    }
}

i32 CUnCabLZX::HandOut(i64* count) {
    u32 pending = m_outEnd - m_outPos;
    // Less than a whole frame may be wanted: the rest stays between m_outPos and m_outEnd for the
    // next call.
    u32 now = *count < i64(pending) ? u32(*count) : pending;
    if (now == 0) return 0;
    if (m_io->Write(m_out, m_outSource + m_outPos, i32(now)) != i32(now)) return Fail(kUnpackWriteError);
    m_outPos += now;
    *count -= now;
    return 0;
}

i32 CUnCabLZX::Decompress(i64 count, bool shortEnd) {
    if (count < 0) return kCabInvalidArgument;
    if (m_error != 0) return m_error;
    if (HandOut(&count) != 0) return m_error;
    while (count > 0) {
        if (m_resetInterval != 0 && m_frameCounter % m_resetInterval == 0) {
            // A block may not continue across a reset, since its tables and recent offsets are
            // dropped here.
            if (m_blockRemaining != 0) return Fail(kCabDataError);
            m_r0 = m_r1 = m_r2 = 1;
            m_headerRead = m_intelStarted = false;
            m_blockType = 0;
            memset(m_mainLengths, 0, sizeof(m_mainLengths));
            memset(m_lengthLengths, 0, sizeof(m_lengthLengths));
        }
        // The header is one bit, followed by a 32-bit translation size if that bit is set. It is
        // read at the start and again after each reset.
        if (!m_headerRead) {
            if (!NeedBits(1)) return m_error;
            m_intelFileSize = 0;
            if (GetBits(1) != 0) {
                if (!NeedBits(32)) return m_error;
                u32 high = GetBits(16);
                m_intelFileSize = i32((high << 16) | GetBits(16));
            }
            m_headerRead = true;
        }
        u32 frameSize = kFrame;
        if (m_outputLength != 0 && m_outputLength - m_bytesOutput < kFrame)
            frameSize = m_outputLength > m_bytesOutput ? u32(m_outputLength - m_bytesOutput) : 0;
        if (frameSize == 0) break;
        if (DecodeFrame(frameSize) != 0) return m_error;
        // Taken from the window because DecodeFrame may have shortened the frame after learning
        // the total length.
        frameSize = m_windowPos - m_framePos;
        GetBits(m_bitCount % 16);  // frames end on a 16-bit boundary of the input
        m_outSource = m_window + m_framePos;
        if (m_intelStarted && m_intelFileSize != 0 && m_frameCounter <= 32768 && frameSize >= 11) {
            // Translation works on a copy: later matches refer to the untranslated bytes, which
            // must stay in the window.
            memcpy(m_frameBuffer, m_outSource, frameSize);
            m_outSource = m_frameBuffer;
            u8* data = m_frameBuffer;
            for (u32 i = 0; i < frameSize - 10;) {
                if (data[i] != 0xE8) {
                    i++;
                    continue;
                }
                i64 value = i32(u32(data[i + 1]) | (u32(data[i + 2]) << 8) | (u32(data[i + 3]) << 16) | (u32(data[i + 4]) << 24));
                i64 position = i64(m_intelPosition) + i;
                // Turns the absolute target behind an 0xE8 byte back into a relative one. At
                // position 1000 a stored 5000 becomes 4000; negative values down to -1000 get the
                // translation size added, and values outside the range stay as they are.
                if (value >= -position && value < m_intelFileSize) {
                    u32 translated = u32(value >= 0 ? value - position : value + m_intelFileSize);
                    data[i + 1] = u8(translated), data[i + 2] = u8(translated >> 8);
                    data[i + 3] = u8(translated >> 16), data[i + 4] = u8(translated >> 24);
                }
                // Skips the four operand bytes too, so an 0xE8 among them is not taken for another
                // call.
                i += 5;
            }
        }
        // The position advances for untranslated frames as well, since it counts output bytes.
        if (m_intelFileSize != 0) m_intelPosition += i32(frameSize);
        m_outPos = 0;
        m_outEnd = frameSize;
        m_bytesOutput += frameSize;
        m_frameCounter++;
        m_framePos += frameSize;
        // The window starts over, but m_outSource still points at this frame. That holds because
        // the next frame is decoded only after this one has been handed out in full.
        if (m_framePos == m_windowSize) m_framePos = m_windowPos = 0;
        if (HandOut(&count) != 0) return m_error;
    }
    // The data ended before count was reached, which is accepted only when the caller allows a
    // short end.
    if (count > 0 && !shortEnd) return Fail(kCabDataError);
    return kUnpackOk;
}
