/*
 * Lists ARJ entries and unpacks them. Open finds the archive's start, then reads header after
 * header, jumping over file data, until a header with a basic size of 0. Extract seeks to an
 * item's data and DecodeItem picks the stored, Huffman or fastest decoder. These pass their output
 * to WriteOutput, which keeps the running CRC and the byte total. Failures inside the decoders
 * travel as thrown i32 codes, which are turned back into return values before Extract ends.
 */
#include "unpack/arj/CUnpackArj.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/text/Charset.h"
#include "core/text/Checksum.h"
#include "streams/stream/CMyStream.h"
#include "unpack/lha/LzhBitReader.h"
#include "unpack/lha/LzhStaticHuffman.h"

namespace {

constexpr u32 kHeaderId = 0xEA60;
constexpr u64 kSfxStart = 21476;  // where the archive starts behind an ARJ stub
constexpr u32 kFixedSize = 34;
constexpr u32 kTextMax = 16384;
constexpr u32 kWindow = 26624;
constexpr u32 kMaxMatch = 256;

enum : u32 { kTypeBinary = 0, kTypeText = 1, kTypeComment = 2, kTypeDirectory = 3, kTypeLabel = 4 };

u32 Le16(const u8* p) { return u32(p[0]) | u32(p[1]) << 8; }
u32 Le32(const u8* p) { return Le16(p) | Le16(p + 2) << 16; }

// The window of a decoding run: bytes go out whenever it fills.
struct ArjWindow {
    u8 bytes[kWindow];
    u32 at = 0;
};

}  // namespace

i32 CUnpackArj::Open(u64* count) {
    u8 h[kFixedSize];
    if (m_input->Seek(0, 0) != 0 || !m_input->ReadExact(h, 2)) return kUnpackBadDirectory;
    u64 start;
    if (Le16(h) == kHeaderId) {
        start = 0;
    } else if (h[0] == 'M' && h[1] == 'Z') {
        start = kSfxStart;
    } else {
        return kUnpackBadDirectory;
    }
    if (m_input->Seek(i64(start), 0) != start) return kUnpackBadDirectory;
    std::unique_ptr<char[]> text(new (std::nothrow) char[kTextMax]);
    if (text == nullptr) return kUnpackNoMemory;
    for (;;) {
        // One read covers the id, the basic size and the usual 30-byte first header. The end
        // header has only 4 bytes and may be the last thing in the stream, so a short read is
        // accepted until the basic size is known.
        u32 got = m_input->Read(h, kFixedSize);
        while (got > 3 && got < kFixedSize) {
            u32 more = m_input->Read(h + got, kFixedSize - got);
            if (more == 0) break;
            got += more;
        }
        if (got <= 3) return kUnpackBadDirectory;
        u32 basicSize = Le16(h + 2);
        if (basicSize == 0) {
            *count = GetItemCount();
            if (m_startOffset != 0) m_endOffset = u32(m_input->Seek(0, 1));
            return kUnpackOk;
        }
        if (got < kFixedSize || Le16(h) != kHeaderId) return kUnpackBadDirectory;
        // The basic header is the first header followed by the texts, so it can't be smaller than
        // the first header; the subtraction for textSize relies on this.
        u32 firstSize = h[4];
        if (basicSize < firstSize) return kUnpackBadDirectory;
        // The stream stands at offset 30 of the first header; the name
        // starts after the first header's own size.
        if (firstSize != 30 && m_input->Seek(i64(firstSize) - 30, 1) == CMyStream::kSeekFailed)
            return kUnpackBadDirectory;
        u32 textSize = basicSize - firstSize;
        // Overlong text is cut to the buffer, but the rest is still skipped below so that the
        // stream arrives at the header's CRC. A basic size of 50 with a first header of 30 leaves
        // 20 bytes of text.
        u32 keep = textSize < kTextMax ? textSize : kTextMax;
        if (!m_input->ReadExact(text.get(), keep)) return kUnpackBadDirectory;
        // Either this or the assignment after the skip ends the text with a zero: at index 16383
        // when the buffer is full, else right behind the bytes read.
        if (keep == kTextMax) text[kTextMax - 1] = 0;
        if (textSize > keep && m_input->Seek(i64(textSize - keep), 1) == CMyStream::kSeekFailed)
            return kUnpackBadDirectory;
        if (keep < kTextMax) text[keep] = 0;
        u8 tail[6];
        if (!m_input->ReadExact(tail, 6)) return kUnpackBadDirectory;  // header CRC, extended header size
        u32 extendedSize = Le16(tail + 4);
        u32 fileType = h[10];
        u64 dataOffset = 0;
        u32 packedSize = Le32(h + 16);
        // Only these two types are followed by packed data that has to be skipped; for the others
        // the next header comes at once.
        if (fileType == kTypeBinary || fileType == kTypeText) {
            dataOffset = m_input->Seek(0, 1);
            if (dataOffset == CMyStream::kSeekFailed) return kUnpackBadDirectory;
            // An extended header is followed by its own 4-byte CRC, and the file's data starts
            // behind both.
            if (extendedSize != 0) dataOffset += extendedSize + 4;
            u64 next = dataOffset + packedSize;
            if (m_input->Seek(i64(next), 0) != next) return kUnpackBadDirectory;
        }
        // The archive's main header carries this type too, so it is read like an entry but not
        // listed.
        if (fileType == kTypeComment) continue;
        ZIPLIBITEM32 item;
        item.method = h[9];
        item.crc = Le32(h + 24);
        item.SetSizes(packedSize, Le32(h + 20), dataOffset);
        // DOS attribute bits: 0x10 directory, 0x08 volume label, 0x20 archive.
        item.attributes = fileType == kTypeDirectory ? 0x10 : fileType == kTypeLabel ? 0x08 : 0x20;
        item.internalAttributes = fileType & 1;
        item.flags = u16(h[8] & 1);
        std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[kTextMax]);
        if (wide == nullptr) return kUnpackNoMemory;
        if (MbsToWcs(wide.get(), text.get(), kTextMax) == 0) wide[0] = 0;
        AppendItemChecked(item, wide.get());
    }
}

i32 CUnpackArj::Extract(u64 index, CMyStream* output, u32* crc, u32* /*kind*/) {
    ZIPLIBITEM32* item = ItemAt(index);
    if (item == nullptr || m_input->Seek(i64(item->dataOffset), 0) != item->dataOffset) return kUnpackBadDirectory;
    m_output = output;
    // The CRC register starts with all bits set and is inverted when handed out, so an entry
    // without output gives 0.
    m_crc = 0xFFFFFFFF;
    m_written = 0;
    i32 rc = DecodeItem(*item);
    m_output = nullptr;
    *crc = ~m_crc;
    return rc;
}

i32 CUnpackArj::DecodeItem(const ZIPLIBITEM32& item) {
    if (item.method == 0) return CopyStored(item.size);
    try {
        if (item.method == 4) {
            DecodeFastest(item.packedSize, item.size);
        } else {
            DecodeHuffman(item.packedSize, item.size);
        }
    } catch (i32 code) {
        // Codes thrown by WriteOutput and the bit reader arrive here unchanged; anything else,
        // such as a failed allocation, becomes a decode error.
        return code;
    } catch (...) {
        return kUnpackDecodeError;
    }
    return kUnpackOk;
}

// Text entries are written as stored: the CRC covers those bytes, and the
// content handed on for scanning must be the member's own.
void CUnpackArj::WriteOutput(const u8* data, u32 count) {
    if (count == 0) return;
    // The limit is tested before the write, so a block that would pass it is not written even in
    // part.
    if (m_written + count > m_userValue) throw i32(kUnpackOverflow);
    m_written += count;
    m_crc = Crc32Update(data, count, m_crc);
    if (m_output->Write(data, count) != count) throw i32(kUnpackWriteError);
}

i32 CUnpackArj::CopyStored(u64 size) {
    std::unique_ptr<u8[]> block(new (std::nothrow) u8[kWindow]);
    if (block == nullptr) return kUnpackNoMemory;
    // DecodeItem calls this outside its own try block, so WriteOutput's codes have to be caught
    // here.
    try {
        while (size != 0) {
            u32 n = size < kWindow ? u32(size) : kWindow;
            if (!m_input->ReadExact(block.get(), n)) return kUnpackAccessDenied;  // 105: the data ends early
            WriteOutput(block.get(), n);
            size -= n;
        }
    } catch (i32 code) {
        return code;
    }
    return kUnpackOk;
}

// Methods other than 0 and 4 come here. The window is both match history and output buffer: it is
// written out each time r reaches its end, and its old bytes stay in place as the source of later
// matches.
void CUnpackArj::DecodeHuffman(u64 packedSize, u64 size) {
    std::unique_ptr<ArjWindow> w(new ArjWindow);
    LzhBitReader bits(m_input, packedSize, kUnpackDecodeError);
    std::unique_ptr<LzhStaticHuffman> huffman(new LzhStaticHuffman(&bits, 17, 5, kUnpackDecodeError));
    bits.Start();
    u8* text = w->bytes;
    i64 r = 0;
    u64 produced = 0;
    while (produced < size) {
        u32 c = huffman->DecodeChar();
        if (c < 256) {
            text[r] = u8(c);
            produced++;
            if (++r >= kWindow) {
                r = 0;
                WriteOutput(text, kWindow);
            }
            continue;
        }
        // Symbols from 256 up are match lengths starting at 3: 256 gives 3 and 300 gives 47.
        i64 length = i64(c) - 253;
        // Counted before the copy, so a match that is skipped below still moves the loop towards
        // its end.
        produced += u64(length);
        // Position 0 means the byte just before r. With r = 2 and position 9 the source is -8,
        // which wraps to 26616.
        i64 from = r - i64(huffman->DecodePosition()) - 1;
        if (from < 0) from += kWindow;
        if (from < 0) continue;  // reaches before the window: nothing to copy
        // Below 26367 a match of up to 256 bytes can't reach the window's end, and a source behind
        // r can't either, so no wrap tests are needed. Copying byte by byte lets an overlapping
        // match repeat its own output.
        if (r > from && r < i64(kWindow - kMaxMatch - 1)) {
            while (length-- > 0) text[r++] = text[from++];
        } else {
            while (length-- > 0) {
                text[r] = text[from];
                if (++r >= kWindow) {
                    r = 0;
                    WriteOutput(text, kWindow);
                }
                if (++from >= kWindow) from = 0;
            }
        }
    }
    // Writes what has collected since the last full window; a count of 0 is ignored by
    // WriteOutput.
    WriteOutput(text, u32(r));
}

void CUnpackArj::DecodeFastest(u64 packedSize, u64 size) {
    std::unique_ptr<ArjWindow> w(new ArjWindow);
    LzhBitReader bits(m_input, packedSize, kUnpackDecodeError);
    bits.Start();
    // A unary prefix of at most maxOnes 1-bits, each doubling the step from
    // 2^firstWidth, then as many plain bits as the width reached.
    auto readValue = [&bits](u32 firstWidth, u32 maxOnes) {
        // With firstWidth 0 the bits 1 1 0 give plus = 1 + 2 = 3 and width 2, so two more bits
        // select 3 to 6. After maxOnes 1-bits no closing 0 is read.
        u32 plus = 0, step = 1u << firstWidth, width = firstWidth;
        for (u32 ones = 0; ones < maxOnes && bits.Get(1) != 0; ones++, width++) {
            plus += step;
            step <<= 1;
        }
        return plus + bits.Get(width);
    };
    u8* text = w->bytes;
    u32 r = 0;
    u64 produced = 0;
    while (produced < size) {
        // At most 127 + 127 = 254, so match lengths run from 3 to 256; 0 marks a literal of 8
        // plain bits.
        u32 v = readValue(0, 7);
        if (v == 0) {
            text[r] = u8(bits.Get(8));
            produced++;
            if (++r >= kWindow) {
                r = 0;
                WriteOutput(text, kWindow);
            }
            continue;
        }
        u32 length = v + 2;
        produced += length;
        // At most 7680 + 8191 = 15871, which is less than the window, so adding kWindow once is
        // enough to wrap the source.
        u32 distance = readValue(9, 4);
        i64 from = i64(r) - i64(distance) - 1;
        if (from < 0) from += kWindow;
        while (length-- != 0) {
            text[r] = text[from];
            if (++r >= kWindow) {
                r = 0;
                WriteOutput(text, kWindow);
            }
            if (++from >= kWindow) from = 0;
        }
    }
    WriteOutput(text, r);
}
