// ContentDecoder: the content codings of HTTP bodies, undone through zlib
// (gzip, zlib and raw deflate) and the brotli library.

#include "codecs/compress/ContentDecoder.h"

#include <brotli/decode.h>
#include <strings.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

enum Coding : u32 { kCodingIdentity, kCodingDeflate, kCodingBrotli, kCodingUnknown };

Coding CodingOf(const char* name, u32 length) {
    struct Name {
        const char* text;
        Coding coding;
    };
    // gzip bodies go through the same reader as deflate: clients take a
    // zlib or raw stream under either name, so the gateway must too.
    static const Name kNames[] = {
        {"identity", kCodingIdentity}, {"gzip", kCodingDeflate}, {"x-gzip", kCodingDeflate},
        {"deflate", kCodingDeflate},   {"br", kCodingBrotli},
    };
    for (const Name& n : kNames)
        if (strlen(n.text) == length && strncasecmp(n.text, name, length) == 0) return n.coding;
    return kCodingUnknown;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The bytes of a zlib-looking stream kept until its first output, to read
// them again as raw deflate when it fails before.
constexpr u32 kRereadLimit = 65536;

// The form of a deflate stream by its first two bytes: a gzip member, a
// zlib stream (RFC 1950 header check), else raw deflate.
int WindowBitsFor(u8 b0, u8 b1) {
    if (b0 == 0x1F && b1 == 0x8B) return 15 + 16;
    if ((b0 & 0x0F) == 8 && (b0 >> 4) <= 7 && ((u32{b0} << 8) | b1) % 31 == 0) return 15;
    return -15;
}

} // namespace

struct ContentDecoder::Stage {
    enum State : u32 {
        kDetect,     // waiting for the first two bytes of a stream
        kRunning,
        kNextMember, // a gzip member ended: another may follow
        kTrailing,   // the stream ended; what follows is ignored, as clients do
    };
    Coding coding = kCodingDeflate;
    State state = kDetect;
    bool started = false;
    bool zlibReady = false;
    int windowBits = 0;
    z_stream z{};
    BrotliDecoderState* brotli = nullptr;
    u8 head[2] = {};
    u32 headHave = 0;
    // Clients read a "zlib" stream that fails before any output once more
    // as raw deflate (its first two bytes can pass the zlib header check by
    // chance, or by design): the bytes until the first output are kept.
    bool produced = false;
    bool rereadLost = false;
    u8* reread = nullptr;
    u32 rereadLength = 0;
    u8 out[16384];

    ~Stage() {
        if (zlibReady) inflateEnd(&z);
        if (brotli != nullptr) BrotliDecoderDestroyInstance(brotli);
        free(reread);
    }
    bool MayReread() const { return windowBits == 15 && !produced; }
    // Bytes after the end of the stream: zero padding, or data that only a
    // client that keeps the body as sent sees.
    bool trailingData = false;
    void Trail(const u8* data, u32 length) {
        for (u32 i = 0; i < length && !trailingData; i++) trailingData = data[i] != 0;
    }
    void Keep(const u8* data, u32 length) {
        if (rereadLost || length == 0) return;
        if (length > kRereadLimit - rereadLength) {
            rereadLost = true;
            ForgetKept();
            return;
        }
        u8* grown = static_cast<u8*>(realloc(reread, rereadLength + length));
        if (grown == nullptr) {
            rereadLost = true;
            ForgetKept();
            return;
        }
        reread = grown;
        memcpy(reread + rereadLength, data, length);
        rereadLength += length;
    }
    void ForgetKept() {
        free(reread);
        reread = nullptr;
        rereadLength = 0;
    }
};

ContentDecoder::ContentDecoder() = default;

ContentDecoder::~ContentDecoder() {
    for (u32 i = 0; i < m_count; i++) delete m_stages[i];
}

bool ContentDecoder::IsKnownCoding(const char* name, u32 length) { return CodingOf(name, length) != kCodingUnknown; }

i32 ContentDecoder::Setup(const char* list, u32 length) {
    Coding codings[kMaxCodings];
    u32 count = 0;
    const char* p = list;
    const char* end = list + length;
    while (p < end) {
        while (p < end && (IsBlank(*p) || *p == ',')) ++p;
        const char* name = p;
        while (p < end && *p != ',' && !IsBlank(*p)) ++p;
        const u32 nameLength = static_cast<u32>(p - name);
        // Parameters after the name ("gzip ;x") make it a name no client knows.
        while (p < end && IsBlank(*p)) ++p;
        const bool clean = p == end || *p == ',';
        while (p < end && *p != ',') ++p;
        if (nameLength == 0 && clean) continue;
        const Coding coding = clean ? CodingOf(name, nameLength) : kCodingUnknown;
        if (coding == kCodingIdentity) continue;
        if (coding == kCodingUnknown || count == kMaxCodings) {
            const u32 n = nameLength < sizeof m_unknown - 1 ? nameLength : sizeof m_unknown - 1;
            memcpy(m_unknown, name, n);
            m_unknown[n] = 0;
            if (n == 0) strcpy(m_unknown, "?");
            return m_result = kUnknownCoding;
        }
        codings[count++] = coding;
    }
    // The last coding applied is the first to undo.
    for (u32 i = 0; i < count; i++) {
        Stage* stage = new (std::nothrow) Stage();
        if (stage == nullptr) return Fail(kNoMemory), m_result;
        stage->coding = codings[count - 1 - i];
        m_stages[m_count++] = stage;
    }
    return kOk;
}

bool ContentDecoder::Fail(i32 result) {
    if (m_result == kOk) m_result = result;
    return false;
}

bool ContentDecoder::Feed(const u8* data, u32 length, CSeqWrite* sink) {
    if (m_result != kOk) {
        // What follows damage is not decoded, though a client that keeps
        // the body as sent gets it.
        if (m_result == kDataError) NoteUndecoded(data, length);
        return false;
    }
    if (length == 0) return true;
    if (m_count == 0) return Emit(0, data, length, sink);
    return FeedStage(0, data, length, sink);
}

bool ContentDecoder::Emit(u32 index, const u8* data, u32 length, CSeqWrite* sink) {
    if (index + 1 < m_count) return FeedStage(index + 1, data, length, sink);
    bool over = false;
    if (length > m_limit - m_totalOut) {
        length = static_cast<u32>(m_limit - m_totalOut);
        over = true;
    }
    if (length != 0 && sink->Write(data, length) != length) return Fail(kSinkError);
    m_totalOut += length;
    return over ? Fail(kTooLarge) : true;
}

bool ContentDecoder::FeedStage(u32 index, const u8* data, u32 length, CSeqWrite* sink) {
    Stage& s = *m_stages[index];
    if (length != 0) s.started = true;
    if (s.coding == kCodingBrotli) {
        if (s.state == Stage::kTrailing) {
            s.Trail(data, length);
            return true;
        }
        if (s.brotli == nullptr) {
            s.brotli = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
            if (s.brotli == nullptr) return Fail(kNoMemory);
            s.state = Stage::kRunning;
        }
        size_t availIn = length;
        const uint8_t* nextIn = data;
        for (;;) {
            size_t availOut = sizeof s.out;
            uint8_t* nextOut = s.out;
            const BrotliDecoderResult rc =
                BrotliDecoderDecompressStream(s.brotli, &availIn, &nextIn, &availOut, &nextOut, nullptr);
            const u32 produced = static_cast<u32>(sizeof s.out - availOut);
            if (produced != 0 && !Emit(index, s.out, produced, sink)) return false;
            if (rc == BROTLI_DECODER_RESULT_ERROR) {
                NoteUndecoded(nextIn, static_cast<u32>(availIn));
                return Fail(kDataError);
            }
            if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
                s.state = Stage::kTrailing;
                s.Trail(nextIn, static_cast<u32>(availIn));
                return true;
            }
            if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
        }
    }

    while (length != 0) {
        if (s.state == Stage::kTrailing) {
            s.Trail(data, length);
            return true;
        }
        if (s.state == Stage::kDetect || s.state == Stage::kNextMember) {
            while (s.headHave < 2 && length != 0) {
                s.head[s.headHave++] = *data++;
                length--;
            }
            if (s.headHave < 2) return true;
            if (s.state == Stage::kNextMember) {
                // Another gzip member follows, or padding the stream ignores.
                if (s.head[0] != 0x1F || s.head[1] != 0x8B) {
                    s.state = Stage::kTrailing;
                    s.Trail(s.head, 2);
                    s.Trail(data, length);
                    return true;
                }
                if (inflateReset(&s.z) != Z_OK) return Fail(kDataError);
            } else {
                s.windowBits = WindowBitsFor(s.head[0], s.head[1]);
                if (inflateInit2(&s.z, s.windowBits) != Z_OK) return Fail(kNoMemory);
                s.zlibReady = true;
            }
            s.state = Stage::kRunning;
            // The two bytes taken for the decision are the stream's first.
            const u8 head[2] = {s.head[0], s.head[1]};
            s.headHave = 0;
            if (!FeedStage(index, head, 2, sink)) return false;
            continue;
        }
        if (s.MayReread()) s.Keep(data, length);
        s.z.next_in = const_cast<u8*>(data);
        s.z.avail_in = length;
        for (;;) {
            s.z.next_out = s.out;
            s.z.avail_out = sizeof s.out;
            const int rc = inflate(&s.z, Z_NO_FLUSH);
            const u32 produced = static_cast<u32>(sizeof s.out - s.z.avail_out);
            if (produced != 0) {
                s.produced = true;
                s.ForgetKept();
                if (!Emit(index, s.out, produced, sink)) return false;
            }
            if (rc == Z_STREAM_END) {
                s.state = s.windowBits == 15 + 16 ? Stage::kNextMember : Stage::kTrailing;
                s.ForgetKept();
                break;
            }
            if (rc == Z_MEM_ERROR) return Fail(kNoMemory);
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                if (s.MayReread()) return RereadAsRaw(index, sink);
                NoteUndecoded(s.z.next_in, s.z.avail_in);
                return Fail(kDataError);
            }
            if (s.z.avail_in == 0 && s.z.avail_out != 0) break;
            if (rc == Z_BUF_ERROR && produced == 0) break;
        }
        const u32 used = length - s.z.avail_in;
        if (used == 0 && s.state == Stage::kRunning)
            return s.MayReread() ? RereadAsRaw(index, sink) : Fail(kDataError);
        data += used;
        length -= used;
        if (s.state == Stage::kRunning) return true;
    }
    return true;
}

bool ContentDecoder::RereadAsRaw(u32 index, CSeqWrite* sink) {
    Stage& s = *m_stages[index];
    // Past the kept bytes the two readings cannot both be followed: what a
    // client decodes is unknown to the scan.
    if (s.rereadLost) return Fail(kAmbiguous);
    if (inflateReset2(&s.z, -15) != Z_OK) return Fail(kDataError);
    s.windowBits = -15;
    s.state = Stage::kRunning;
    u8* kept = s.reread;
    const u32 keptLength = s.rereadLength;
    s.reread = nullptr;
    s.rereadLength = 0;
    // The kept bytes end with the piece being fed: nothing of it is left.
    const bool ok = FeedStage(index, kept, keptLength, sink);
    free(kept);
    return ok;
}

void ContentDecoder::NoteUndecoded(const u8* data, u32 length) {
    for (u32 i = 0; i < length && !m_undecoded; i++) m_undecoded = data[i] != 0;
}

bool ContentDecoder::HasTrailingData() const {
    if (m_undecoded) return true;
    for (u32 i = 0; i < m_count; i++)
        if (m_stages[i]->trailingData) return true;
    return false;
}

bool ContentDecoder::Finish() {
    if (m_result != kOk) return false;
    for (u32 i = 0; i < m_count; i++) {
        Stage& s = *m_stages[i];
        // A last byte after a gzip member, too short for another member's
        // header, is data after the stream too.
        if (s.state == Stage::kNextMember) s.Trail(s.head, s.headHave);
        if (!s.started) continue;
        const bool open = s.state == Stage::kRunning || (s.state == Stage::kDetect && s.headHave != 0);
        if (open) return Fail(kTruncated);
    }
    return true;
}
