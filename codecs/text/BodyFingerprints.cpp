/*
 * Reduces a mail body to three simpler texts and gives the MD5 of each as hex. The header lines
 * are read and dropped, the rest of the stream is loaded into one heap buffer, and CR LF is folded
 * in place before the passes run. The passes share one scratch buffer, so each text is hashed
 * before the next overwrites it. The third pass depends on the first two, since it runs only when
 * one of their outputs is empty or null.
 */
#include "codecs/text/BodyFingerprints.h"

#include <cstdlib>
#include <cstring>

#include "codecs/digest/CMsgDigest.h"
#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kHeaderLineSize = 8192;
constexpr u32 kBodyLimit = 1048576;
constexpr u32 kFirstBodyBuffer = 16384;

// The C locale's classes: ASCII only.
bool IsSpaceC(u8 c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsCntrlC(u8 c) {
    return c < 32 || c == 127;
}
bool IsPrintC(u8 c) {
    return c >= 32 && c < 127;
}
bool IsGraphC(u8 c) {
    return c > 32 && c < 127;
}
bool IsAlnumC(u8 c) {
    return (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z');
}

void Md5Hex(const u8* data, u64 length, char* out) {
    CMsgDigest md5;
    md5.Init(CMsgDigest::kMd5);
    md5.Update(data, length);
    md5.Final();
    md5.ToHex(out);
}

u64 CountPair(const u8* data, u64 length) {
    u64 count = 0;
    // Written as i + 1 < length because length - 1 would wrap for an empty text.
    for (u64 i = 0; i + 1 < length; i++)
        if (data[i] == ':' && data[i + 1] == '/') count++;
    return count;
}

// Reads the rest of the stream into *text, which grows with the body (most
// bodies are small; the limit is for the worst case). The body's length;
// kBodyLimit when it reaches the limit or the heap fails.
u32 ReadBody(CMyStream* stream, u8** text) {
    u32 capacity = 0, length = 0;
    for (;;) {
        if (length == capacity) {
            // A body of exactly kBodyLimit bytes also ends here, without another read to see
            // whether more follows.
            if (capacity == kBodyLimit) return kBodyLimit;
            u32 grown = capacity == 0 ? kFirstBodyBuffer : capacity * 2;
            if (grown > kBodyLimit) grown = kBodyLimit;
            u8* bigger = static_cast<u8*>(realloc(*text, grown));
            // A failed realloc leaves the old block in *text, which the caller still frees.
            if (bigger == nullptr) return kBodyLimit;
            *text = bigger;
            capacity = grown;
        }
        u32 n = stream->Read(*text + length, capacity - length);
        if (n == 0) return length;
        length += n;
    }
}

} // namespace

bool BodyFingerprints(CMyStream* stream, char* shape, char* punctuation, char* symbols) {
    char* outputs[] = {shape, punctuation, symbols};
    // Cleared before anything can fail, so every false return leaves empty texts.
    for (char* out : outputs)
        if (out != nullptr) *out = 0;
    if (stream == nullptr) return false;
    char* line = static_cast<char*>(malloc(kHeaderLineSize));
    bool ok = line != nullptr;
    if (ok) {
        for (;;) {
            i32 n = stream->ReadLine(line, true, false, kHeaderLineSize);
            if (n == 0 || n == CMyStream::kLineNone) break;
        }
    }
    u8* text = nullptr;
    u8* reduced = nullptr;
    u32 length = ok ? ReadBody(stream, &text) : kBodyLimit;
    ok = length < kBodyLimit;
    // The reduced texts are never longer than the body.
    if (ok) {
        // The extra byte keeps the size above zero for an empty body, where malloc(0) may return
        // null and look like a failure.
        reduced = static_cast<u8*>(malloc(length + 1));
        ok = reduced != nullptr;
    }
    if (ok) {
        // CR LF becomes LF.
        u32 w = 0;
        // Safe in place because w never passes i. A CR without a following LF stays.
        for (u32 i = 0; i < length; i++)
            if (!(text[i] == '\r' && i + 1 < length && text[i + 1] == '\n')) text[w++] = text[i];
        length = w;
        u64 lineFeeds = 0;
        for (u32 i = 0; i < length; i++)
            if (text[i] == '\n') lineFeeds++;

        // The shape: white space (runs collapsed) and unprintable bytes.
        u32 n = 0;
        u64 spaces = 0;
        int lastSpace = -1;
        for (u32 i = 0; i < length; i++) {
            u8 c = text[i];
            if (IsGraphC(c)) continue;
            if (IsSpaceC(c)) {
                // Visible characters don't reset lastSpace, so "a b c\n" reduces to one blank and
                // one LF, giving spaces = 2.
                if (c == lastSpace) continue;
                lastSpace = c;
                spaces++;
            }
            reduced[n++] = c;
        }
        // Two line feeds need 20 kept spaces; three or more need only 10.
        bool lines = (lineFeeds > 1 && spaces >= 20) || (lineFeeds > 2 && spaces > 9);
        if (shape != nullptr && lines && lineFeeds != spaces) Md5Hex(reduced, n, shape);

        // The punctuation.
        n = 0;
        int last = -1;
        u64 marks = 0;
        for (u32 i = 0; i < length; i++) {
            u8 c = text[i];
            if (IsAlnumC(c) || IsCntrlC(c) || strchr("#%&;=", c) != nullptr) continue;
            if (c == '_') c = '.';
            // Skipped characters don't reset last, so "a.b_c" leaves a single dot. Repeated bytes
            // above 127 are kept.
            if (IsPrintC(c) && c == last) continue;
            last = c;
            reduced[n++] = c;
            if (strchr("<>()|@*'!?,", c) != nullptr) marks++;
        }
        u64 pairs = CountPair(reduced, n);
        // Amounts to marks + pairs >= 3.
        bool enough = marks >= 3 || (marks == 2 && pairs >= 1) || (marks == 1 && pairs >= 2) ||
                      (marks == 0 && pairs >= 3);
        if (punctuation != nullptr && enough) Md5Hex(reduced, n, punctuation);

        // The remaining symbols, when one of the others is empty.
        bool shapeEmpty = shape == nullptr || *shape == 0;
        bool punctuationEmpty = punctuation == nullptr || *punctuation == 0;
        if (symbols != nullptr && (shapeEmpty || punctuationEmpty)) {
            n = 0;
            last = -1;
            for (u32 i = 0; i < length; i++) {
                u8 c = text[i];
                // Letters and digits stay in here, case included, unlike in the punctuation text.
                if (c == '=' || IsSpaceC(c) || IsCntrlC(c)) continue;
                if (IsPrintC(c) && c == last) continue;
                last = c;
                reduced[n++] = c;
            }
            if (n > 7) Md5Hex(reduced, n, symbols);
        }
    }
    free(line);
    free(text);
    free(reduced);
    return ok;
}
