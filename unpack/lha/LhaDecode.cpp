// Extraction of one LHA item: the method table, the stored copy, and the
// sliding-window loop that drives the LHA and LArc decoders.
#include <cstdlib>
#include <cstring>

#include "streams/stream/CMyStream.h"
#include "unpack/lha/CUnpackLHA.h"
#include "unpack/lha/LzhBitReader.h"
#include "unpack/lha/LzhDynamicHuffman.h"
#include "unpack/lha/LzhStaticHuffman.h"
#include "unpack/zoo/CUnpackZoo.h"

namespace {

struct Method {
    const char* id;
    u32 windowBits;  // 0: no window
};

enum : u32 { kLh0, kLh1, kLh2, kLh3, kLh4, kLh5, kLh6, kLh7, kLzs, kLz5, kLz4, kLhd, kMethodCount };

const Method kMethods[kMethodCount] = {
    {"-lh0-", 0},  {"-lh1-", 12}, {"-lh2-", 13}, {"-lh3-", 13}, {"-lh4-", 12}, {"-lh5-", 13},
    {"-lh6-", 15}, {"-lh7-", 16}, {"-lzs-", 11}, {"-lz5-", 12}, {"-lz4-", 0},  {"-lhd-", 0},
};

// The ready-made position codes of -lh1- (table 0, 64 symbols) and -lh3-
// (table 1, 128 symbols): a start length, then the symbol numbers at which
// the code length grows by one.
const u32 kFixedTable0[] = {3, 0x01, 0x04, 0x0C, 0x18, 0x30, 0};
const u32 kFixedTable1[] = {2, 0x01, 0x01, 0x03, 0x06, 0x0D, 0x1F, 0x4E, 0};

void ReadyMadeLengths(const u32* table, u32 symbols, u8* lengths) {
    u32 length = *table++;
    for (u32 i = 0; i < symbols; i++) {
        while (*table == i) {
            length++;
            table++;
        }
        lengths[i] = u8(length);
    }
}

// Position codes of 8-bit lookup with a tree for longer codes: the fixed
// ones of -lh1- and -lh3-, and those -lh3- sends in its blocks.
struct PositionCode {
    static constexpr u32 kSymbols = 128;
    u8 lengths[kSymbols] = {};
    u16 table[256] = {};
    u16 left[2 * kSymbols] = {};
    u16 right[2 * kSymbols] = {};
    u32 symbols = 0;

    void Build(u32 n) {
        symbols = n;
        if (!LzhMakeTable(n, lengths, 8, table, left, right)) throw i32(kUnpackBadCrc);
    }
    // The upper position bits, then 6 plain lower bits.
    u32 Decode(LzhBitReader* bits) const {
        u32 j = table[bits->Peek() >> 8];
        if (j >= symbols) {
            u32 word = bits->Peek();
            for (u32 mask = 1u << 7; j >= symbols; mask >>= 1) {
                if (mask == 0 || j >= 2 * symbols) throw i32(kUnpackBadCrc);
                j = (word & mask) ? right[j] : left[j];
            }
        }
        bits->Fill(lengths[j]);
        return (j << 6) + bits->Get(6);
    }
};

// The static Huffman blocks of -lh3-: 286 character/length codes sent as
// presence bit plus 4-bit length, positions sent or ready-made.
struct Lh3Decoder {
    static constexpr u32 kChars = 286;
    LzhBitReader* bits;
    PositionCode positions;
    u8 lengths[kChars] = {};
    u16 table[4096] = {};
    u16 left[2 * kChars] = {};
    u16 right[2 * kChars] = {};
    u32 blockLeft = 0;

    explicit Lh3Decoder(LzhBitReader* b) : bits(b) {}

    // Three leading lengths of 1 announce a code of one symbol.
    void ReadCharLengths() {
        for (u32 i = 0; i < kChars;) {
            lengths[i] = bits->Get(1) ? u8(bits->Get(4) + 1) : 0;
            if (++i == 3 && lengths[0] == 1 && lengths[1] == 1 && lengths[2] == 1) {
                u32 c = bits->Get(9);
                if (c >= kChars) throw i32(kUnpackBadCrc);
                memset(lengths, 0, sizeof(lengths));
                for (u16& e : table) e = u16(c);
                return;
            }
        }
        if (!LzhMakeTable(kChars, lengths, 12, table, left, right)) throw i32(kUnpackBadCrc);
    }
    void ReadPositionLengths() {
        u8* p = positions.lengths;
        for (u32 i = 0; i < PositionCode::kSymbols;) {
            p[i] = u8(bits->Get(4));
            if (++i == 3 && p[0] == 1 && p[1] == 1 && p[2] == 1) {
                u32 c = bits->Get(7);
                memset(p, 0, PositionCode::kSymbols);
                positions.symbols = PositionCode::kSymbols;
                for (u16& e : positions.table) e = u16(c);
                return;
            }
        }
        positions.Build(PositionCode::kSymbols);
    }
    u32 DecodeChar() {
        if (blockLeft == 0) {
            blockLeft = bits->Get(16);
            ReadCharLengths();
            if (bits->Get(1)) {
                ReadPositionLengths();
            } else {
                ReadyMadeLengths(kFixedTable1, PositionCode::kSymbols, positions.lengths);
                positions.Build(PositionCode::kSymbols);
            }
        }
        blockLeft = (blockLeft - 1) & 0xFFFF;
        u32 j = table[bits->Peek() >> 4];
        if (j >= kChars) {
            u32 word = bits->Peek();
            for (u32 mask = 1u << 3; j >= kChars; mask >>= 1) {
                if (mask == 0 || j >= 2 * kChars) throw i32(kUnpackBadCrc);
                j = (word & mask) ? right[j] : left[j];
            }
        }
        bits->Fill(lengths[j]);
        if (j == kChars - 1) j += bits->Get(8);
        return j;
    }
};

// LArc's -lz5- reads whole bytes of the member: eight flags in a byte,
// lowest first, each announcing a literal or a two-byte match. Running out
// of packed bytes before the unpacked size is reached is damage.
struct Lz5Decoder {
    LzhBitReader* bits;
    u32 flags = 0, flagCount = 0, matchPosition = 0;

    u32 Byte() {
        int b = bits->NextByte();
        if (b < 0) throw i32(kUnpackDecodeError);
        return u32(b);
    }
    u32 DecodeChar() {
        if (flagCount == 0) {
            flagCount = 8;
            flags = Byte();
        }
        flagCount--;
        u32 c = Byte();
        if ((flags & 1) == 0) {
            matchPosition = c;
            c = Byte();
            matchPosition += (c & 0xF0) << 4;
            c = (c & 0x0F) + 0x100;
        }
        flags >>= 1;
        return c;
    }
};

// The first 4096 window bytes -lz5- starts from; the 18 bytes before the
// runs (where output begins) are zeros, as LArc and lhasa have them.
void FillLz5Dictionary(u8* window) {
    memset(window, 0, 18);
    u8* p = window + 18;
    for (u32 v = 0; v < 256; v++, p += 13) memset(p, int(v), 13);
    for (u32 v = 0; v < 256; v++) *p++ = u8(v);
    for (u32 v = 0; v < 256; v++) *p++ = u8(255 - v);
    memset(p, 0, 128);
    memset(p + 128, ' ', 110);
}

}  // namespace

void CUnpackLHA::WriteOutput(const u8* data, u32 count) {
    if (count == 0) return;
    if (m_written + count > m_userValue) throw i32(kUnpackOverflow);
    m_written += count;
    m_crc = Crc16ArcUpdate(data, count, m_crc);
    if (m_output->Write(data, count) != count) throw i32(kUnpackWriteError);
}

i32 CUnpackLHA::ExtractEntry(const LhaHeader& h) {
    if (m_input->Seek(i64(h.dataStart), 0) != h.dataStart) return kUnpackReadError;
    u32 method = 0;
    while (method < kMethodCount && memcmp(h.method, kMethods[method].id, 5) != 0) method++;
    if (method == kMethodCount) return kUnpackUnknownMethod;
    if (method == kLhd || (h.unixMode & 0xF000) == 0xA000) return kUnpackOk;
    m_crc = 0;
    m_written = 0;
    i32 rc;
    try {
        rc = SelectMethod(h, method);
    } catch (i32 code) {
        free(m_window);
        m_window = nullptr;
        return code;
    } catch (...) {
        free(m_window);
        m_window = nullptr;
        rc = kUnpackDecodeError;
    }
    if (h.crcPresent && m_crc != h.crc) return kUnpackBadCrc;
    return rc;
}

i32 CUnpackLHA::SelectMethod(const LhaHeader& h, u32 method) {
    if (method == kLh0 || method == kLz4) return CopyStored(h);
    return Decode(method, kMethods[method].windowBits, h);
}

i32 CUnpackLHA::CopyStored(const LhaHeader& h) {
    u8 block[16384];
    u64 left = h.size;
    while (left != 0) {
        u32 n = left < sizeof(block) ? u32(left) : u32(sizeof(block));
        // A copy that ends early is damage, not a shorter item.
        if (!m_input->ReadExact(block, n)) throw i32(kUnpackReadError);
        WriteOutput(block, n);
        left -= n;
    }
    return kUnpackOk;
}

i32 CUnpackLHA::Decode(u32 method, u32 windowBits, const LhaHeader& h) {
    const u32 windowSize = 1u << windowBits, mask = windowSize - 1;
    free(m_window);
    m_window = static_cast<u8*>(malloc(windowSize));
    if (m_window == nullptr) return kUnpackNoMemory;
    memset(m_window, ' ', windowSize);
    u8* window = m_window;

    LzhBitReader bits(m_input, h.packedSize, kUnpackReadError);
    // Only the decoder of the item's method is made; each lives on the heap
    // as its tables are large.
    struct Decoders {
        LzhStaticHuffman* st = nullptr;
        LzhDynamicHuffman* dyn = nullptr;
        Lh3Decoder* lh3 = nullptr;
        PositionCode* fixed = nullptr;
        ~Decoders() {
            delete st;
            delete dyn;
            delete lh3;
            delete fixed;
        }
    } d;
    Lz5Decoder lz5{&bits};
    u32 lzsPosition = 0;
    if (method != kLz5) bits.Start();
    switch (method) {
        case kLh1:
            d.dyn = new LzhDynamicHuffman(&bits, 314, windowBits);
            d.fixed = new PositionCode;
            ReadyMadeLengths(kFixedTable0, 64, d.fixed->lengths);
            d.fixed->Build(64);
            break;
        case kLh2: d.dyn = new LzhDynamicHuffman(&bits, 286, windowBits); break;
        case kLh3: d.lh3 = new Lh3Decoder(&bits); break;
        case kLz5: FillLz5Dictionary(window); break;
        case kLzs: break;
        default: {
            u32 positions = windowBits <= 13 ? 14 : windowBits == 15 ? 16 : 17;
            d.st = new LzhStaticHuffman(&bits, positions, windowBits <= 13 ? 4 : 5, kUnpackBadCrc);
        }
    }

    u32 at = 0;
    u64 produced = 0;
    const u32 lengthBias = method == kLzs ? 254 : 253;
    while (produced < h.size) {
        u32 code;
        switch (method) {
            case kLh1:
            case kLh2: code = d.dyn->DecodeChar(); break;
            case kLh3: code = d.lh3->DecodeChar(); break;
            case kLz5: code = lz5.DecodeChar(); break;
            case kLzs:
                if (bits.Get(1)) {
                    code = bits.Get(8);
                } else {
                    lzsPosition = bits.Get(11);
                    code = bits.Get(4) + 0x100;
                }
                break;
            default: code = d.st->DecodeChar();
        }
        if (code < 256) {
            window[at++] = u8(code);
            if (at == windowSize) {
                WriteOutput(window, windowSize);
                at = 0;
            }
            produced++;
            continue;
        }
        u32 length = code - lengthBias;
        // A match that runs past the unpacked size stops there.
        if (length > h.size - produced) length = u32(h.size - produced);
        produced += length;
        u32 distance;
        switch (method) {
            case kLh1: distance = d.fixed->Decode(&bits); break;
            case kLh2: distance = d.dyn->DecodePosition(produced - length); break;
            case kLh3: distance = d.lh3->positions.Decode(&bits); break;
            case kLz5: distance = (at - lz5.matchPosition - 19) & mask; break;
            case kLzs: distance = (at - lzsPosition - 18) & mask; break;
            default: distance = d.st->DecodePosition();
        }
        u32 from = (at - distance - 1) & mask;
        while (length-- != 0) {
            window[at++] = window[from];
            from = (from + 1) & mask;
            if (at == windowSize) {
                WriteOutput(window, windowSize);
                at = 0;
            }
        }
    }
    WriteOutput(window, at);
    free(m_window);
    m_window = nullptr;
    return kUnpackOk;
}
