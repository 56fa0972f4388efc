// BinHex 4.0 decoding: the 6-bit alphabet, run-length expansion and the file
// header in front of the data fork.

#include "codecs/text/BinHex.h"

#include <cstring>
#include <strings.h>

#include "core/winport/TextHelpers.h"
#include "streams/stream/CMyStream.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

constexpr char kAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
constexpr u32 kLineBuffer = 128;  // lines of at most 127 characters
constexpr u8 kRunMarker = 0x90;
constexpr u32 kMaxNameLength = 64;

struct AlphabetTable {
    i8 value[256];
    constexpr AlphabetTable() : value() {
        for (int i = 0; i < 256; ++i) value[i] = -1;
        for (int i = 0; kAlphabet[i] != 0; ++i) value[static_cast<u8>(kAlphabet[i])] = static_cast<i8>(i);
    }
};
constexpr AlphabetTable kValues;


// Collects decoded bytes, expands runs, and writes them to a stream in
// blocks. Counts what it wrote so the caller knows the decoded size whatever
// the stream held before.
class RunLengthSink {
public:
    explicit RunLengthSink(CMyStream* target) : m_target(target) {}

    bool Put(u8 c) {
        if (m_afterMarker) {
            m_afterMarker = false;
            if (c == 0) {
                m_last = kRunMarker;
                return Emit(kRunMarker);
            }
            // The previous byte stands c times in all: c - 1 more copies.
            for (u32 i = 1; i < c; ++i) {
                if (!Emit(m_last)) return false;
            }
            return true;
        }
        if (c == kRunMarker) {
            m_afterMarker = true;
            return true;
        }
        m_last = c;
        return Emit(c);
    }

    bool Finish() { return FlushBlock(); }
    u64 Written() const { return m_written; }

private:
    bool Emit(u8 c) {
        if (m_fill == sizeof m_block && !FlushBlock()) return false;
        m_block[m_fill++] = c;
        return true;
    }
    bool FlushBlock() {
        if (m_fill == 0) return true;
        u32 n = m_fill;
        m_fill = 0;
        if (m_target->Write(m_block, n) != n) return false;
        m_written += n;
        return true;
    }

    CMyStream* m_target;
    u8 m_block[4096];
    u32 m_fill = 0;
    u64 m_written = 0;
    u8 m_last = 0;
    bool m_afterMarker = false;
};

// Skips to the first non-empty line and checks that it begins with the
// BinHex comment line.
bool ReadHeaderLine(CMyStream* source) {
    char line[kLineBuffer];
    for (;;) {
        i32 n = source->ReadLine(line, true, false, sizeof line);
        if (n == 0) continue;
        if (n < 0) return false;
        return IsBinHexHeaderLine(line);
    }
}

// Decodes the characters between the opening and the closing ":" into sink.
// False for a character outside the alphabet, a missing opening ":" or a
// failed write.
bool DecodeBody(CMyStream* source, RunLengthSink* sink) {
    u8 block[4096];
    bool opened = false;
    u32 bits = 0;
    u32 nbits = 0;
    for (;;) {
        u32 got = source->Read(block, sizeof block);
        if (got == 0) break;
        for (u32 i = 0; i < got; ++i) {
            u8 c = block[i];
            if (c == '\r' || c == '\n') continue;
            if (!opened) {
                if (c != ':') return false;
                opened = true;
                continue;
            }
            if (c == ':') return true;
            int v = kValues.value[c];
            if (v < 0) return false;
            bits = (bits << 6 | static_cast<u32>(v)) & 0xFFF;
            nbits += 6;
            if (nbits >= 8) {
                nbits -= 8;
                if (!sink->Put(static_cast<u8>(bits >> nbits))) return false;
            }
        }
    }
    return opened;
}

u32 ReadBigEndian32(const u8* p) { return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3]; }

// Reads the file header from the start of the decoded stream; on success
// *dataStart and *dataLength locate the data fork.
bool ReadFileHeader(CMyStream* decoded, u64 decodedSize, char* fileName, u64* dataStart, u64* dataLength) {
    if (decoded->Seek(0, 0) != 0) return false;
    u8 nameLength;
    if (!decoded->ReadExact(&nameLength, 1) || nameLength > kMaxNameLength) return false;
    // Name, version byte, type, creator and flags (10), two fork lengths, CRC.
    u8 rest[kMaxNameLength + 1 + 10 + 8 + 2];
    u32 restLength = nameLength + 1u + 10 + 8 + 2;
    if (decodedSize < 1u + restLength || !decoded->ReadExact(rest, restLength)) return false;
    const u8* forks = rest + nameLength + 1 + 10;
    *dataStart = 1u + restLength;
    *dataLength = ReadBigEndian32(forks);
    if (decodedSize - *dataStart < *dataLength) return false;  // truncated data fork
    if (fileName != nullptr) {
        memcpy(fileName, rest, nameLength);
        fileName[nameLength] = 0;
    }
    return true;
}

// Copies the data fork over the source from its start and cuts it there.
bool ReplaceWithDataFork(CMyStream* decoded, CMyStream* source, u64 dataStart, u64 dataLength) {
    if (decoded->Seek(static_cast<i64>(dataStart), 0) != dataStart) return false;
    if (source->Seek(0, 0) != 0) return false;
    if (decoded->CopyTo(source, dataLength) != dataLength) return false;
    return source->Truncate();
}

BOOL DecodeInto(CMyStream* source, CMyStream* decoded, char* fileName) {
    if (decoded->Seek(0, 0) != 0) return FALSE;
    RunLengthSink sink(decoded);
    if (!DecodeBody(source, &sink) || !sink.Finish()) return FALSE;
    // A caller's output stream may have held more before: cut it to what
    // was decoded.
    if (decoded->Seek(static_cast<i64>(sink.Written()), 0) != sink.Written() || !decoded->Truncate()) return FALSE;
    char name[kBinHexNameSize];
    u64 dataStart = 0;
    u64 dataLength = 0;
    if (!ReadFileHeader(decoded, sink.Written(), name, &dataStart, &dataLength)) return FALSE;
    if (!ReplaceWithDataFork(decoded, source, dataStart, dataLength)) return FALSE;
    if (fileName != nullptr) memcpy(fileName, name, strlen(name) + 1);
    return TRUE;
}

}  // namespace

bool IsBinHexHeaderLine(const char* line) {
    return strncasecmp(line, kBinHexHeaderPrefix, sizeof kBinHexHeaderPrefix - 1) == 0;
}

u32 DecodeBinHexLine(const char* text, u8* out, u32 maxBytes) {
    u32 written = 0;
    u32 bits = 0;
    u32 nbits = 0;
    for (const char* p = text; *p != 0 && *p != ':' && written < maxBytes; ++p) {
        u8 c = static_cast<u8>(*p);
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        int v = kValues.value[c];
        if (v < 0) break;
        bits = (bits << 6 | static_cast<u32>(v)) & 0xFFF;
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            out[written++] = static_cast<u8>(bits >> nbits);
        }
    }
    return written;
}

BOOL DecodeBinHex(CMyStream* source, CMyStream* output, char* fileName) {
    if (source == nullptr || source->Seek(0, 0) != 0) return FALSE;
    if (!ReadHeaderLine(source)) return FALSE;
    if (output != nullptr) return DecodeInto(source, output, fileName);
    CMyStreamBuf temporary(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    return DecodeInto(source, &temporary, fileName);
}
