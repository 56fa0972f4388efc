// File-type detection by content: the executable analysis, the two signature
// tables and the heuristics for compound documents and text files.

#include "codecs/mime/FileType.h"

#include <stdlib.h>
#include <string.h>

#include "core/text/ByteSearch.h"
#include "core/text/MailHeaderLine.h"
#include "streams/stream/CMyStream.h"

namespace {

// The PDF type, and the bytes at the start in which readers look for its
// header.
constexpr i32 kFileTypePdf = 30;
constexpr u64 kPdfHeaderWindow = 1024;

// Little-endian reads that give 0 for any byte past the end of the data.
u32 Get16(const u8* p, u64 n, u64 at) {
    if (at + 2 > n) return 0;
    return static_cast<u32>(p[at]) | (static_cast<u32>(p[at + 1]) << 8);
}

u32 Get32(const u8* p, u64 n, u64 at) {
    if (at + 4 > n) return 0;
    return static_cast<u32>(p[at]) | (static_cast<u32>(p[at + 1]) << 8) |
           (static_cast<u32>(p[at + 2]) << 16) | (static_cast<u32>(p[at + 3]) << 24);
}

bool HasAt(const u8* p, u64 n, u64 at, const char* text, u64 len) {
    return at + len <= n && memcmp(p + at, text, len) == 0;
}

bool StartsWith(const u8* p, u64 n, const char* text, u64 len) { return HasAt(p, n, 0, text, len); }

// The first place in the n bytes at p where the length bytes of word
// begin, or null: memchr finds the candidates for the first byte. The
// words of these tests are short and their first bytes rare in binary
// content, where this beats a general search by far.
const u8* FindWord(const u8* p, u64 n, const char* word, u64 length) {
    if (length == 0 || length > n) return nullptr;
    const u64 starts = n - length + 1;
    for (u64 from = 0; from < starts;) {
        const u8* at = static_cast<const u8*>(memchr(p + from, static_cast<u8>(word[0]), starts - from));
        if (at == nullptr) return nullptr;
        if (memcmp(at + 1, word + 1, length - 1) == 0) return at;
        from = static_cast<u64>(at - p) + 1;
    }
    return nullptr;
}

bool Contains(const u8* p, u64 n, const char* text) { return FindWord(p, n, text, strlen(text)) != nullptr; }

// Contains over the upper-case copy of the n bytes, read from the bytes
// themselves: word is upper-case ASCII letters, and the copy holds such a
// letter exactly where the bytes hold it in either case (the copy maps
// 0xE0-0xFF to 0xC0-0xDF, never to ASCII). The candidates for the first
// letter come from memchr, one search per case, each resumed past the last
// candidate it gave.
bool ContainsLetters(const u8* p, u64 n, const char* word) {
    const u64 length = strlen(word);
    if (length == 0 || length > n) return false;
    const u64 starts = n - length + 1;  // positions where word may begin
    const int upper = word[0], lower = word[0] + 32;
    const u8* nextUpper = static_cast<const u8*>(memchr(p, upper, starts));
    const u8* nextLower = static_cast<const u8*>(memchr(p, lower, starts));
    while (nextUpper != nullptr || nextLower != nullptr) {
        const bool takeUpper = nextLower == nullptr || (nextUpper != nullptr && nextUpper < nextLower);
        const u8* at = takeUpper ? nextUpper : nextLower;
        u64 i = 1;
        while (i < length && (at[i] == static_cast<u8>(word[i]) || at[i] == static_cast<u8>(word[i] + 32))) i++;
        if (i == length) return true;
        const u64 from = static_cast<u64>(at - p) + 1;
        const u8* next = from < starts ? static_cast<const u8*>(memchr(p + from, takeUpper ? upper : lower, starts - from))
                                       : nullptr;
        (takeUpper ? nextUpper : nextLower) = next;
    }
    return false;
}

// Counts the positions below limit where one of words begins (a word
// beginning at one position counts once per word).
u32 CountWordStarts(const u8* p, u64 n, u64 limit, const char* const* words, u32 wordCount) {
    u32 count = 0;
    for (u32 w = 0; w < wordCount; w++) {
        const u64 length = strlen(words[w]);
        const u64 end = limit + length - 1 < n ? limit + length - 1 : n;
        for (u64 from = 0; from < end;) {
            const u8* hit = FindWord(p + from, end - from, words[w], length);
            if (hit == nullptr) break;
            count++;
            from = static_cast<u64>(hit - p) + 1;
        }
    }
    return count;
}

bool ReadStreamAt(CMyStream* stream, u64 pos, void* dst, u32 count) {
    if (stream->Seek(static_cast<i64>(pos), 0) != pos) return false;
    return stream->ReadExact(dst, count);
}

// The self-extracting archive tests over the stream's last 1024 bytes.
i32 ClassifyExecutableTail(CMyStream* stream) {
    u64 size = stream->GetSize();
    if (size == CMyStream::kSeekFailed || size <= 1024) return 0;
    u8 tail[1024];
    u64 tailStart = size - 1024;
    if (!ReadStreamAt(stream, tailStart, tail, sizeof(tail))) return 0;
    for (i32 pos = 1006; pos >= 0; pos--) {
        if (memcmp(tail + pos, "**ACE**", 7) == 0) return 371;
        if (memcmp(tail + pos, "PK\x05\x06", 4) != 0) continue;
        u64 dir = Get32(tail, sizeof(tail), static_cast<u64>(pos) + 16);
        if (dir + 46 >= size) return 0;
        u8 mark[4];
        if (dir >= tailStart) {
            memcpy(mark, tail + (dir - tailStart), 4);
        } else if (!ReadStreamAt(stream, dir, mark, 4)) {
            return 0;
        }
        return memcmp(mark, "PK\x01\x02", 4) == 0 ? 372 : 0;
    }
    return 0;
}

const i32 kWordPerfectProducts[26] = {375, 376, 377, 374, 374, 374, 374, 374, 374, 378, 379, 380, 374,
                                      374, 374, 381, 382, 383, 384, 374, 385, 386, 374, 374, 387, 388};

i32 ClassifyCompoundDocument(const u8* p, u64 n) {
    u32 at1104 = Get32(p, n, 1104);
    if (at1104 == 790660) return 401;
    if (at1104 == 790662) return 402;
    if (n > 11783 && HasAt(p, n, 11780, "MLJL", 4)) return 403;
    u64 limit = n >= 9 ? (n - 9 < 4096 ? n - 9 : 4096) : 0;
    for (u64 j = 0; j < limit; j++) {
        u32 type = Get16(p, n, j);
        u32 version = Get16(p, n, j + 6);
        bool v163264 = version == 16 || version == 32 || version == 64;
        if (type == 9 && v163264) return 363;
        if (type == 521 && v163264) return 364;
        if (type == 1033 && (v163264 || version == 256)) return 365;
        if (type == 2057 && (v163264 || version == 256 || version == 5 || version == 6))
            return Get16(p, n, j + 4) == 1536 ? 366 : 367;
    }
    if (n >= 28) {
        if (StartsWith(p, n, "\x5F\xC0\x91\xE3", 4)) return 395;
        if (StartsWith(p, n, "P\0P\0" "4\0" "0\0", 8)) return 394;
        if (StartsWith(p, n, "Visio (TM) Drawing", 18)) return p[26] == 4 ? 399 : 400;
    }
    if (n <= 1280) return 453;
    if (p[1279] == 0 && p[1280] != 0) return 391;
    if (n <= 1536) return 453;
    if (p[1535] == 0 && p[1536] != 0) return 392;
    if (n > 4096 && p[2559] == 0 && p[4096] != 0) return 393;
    return 453;
}

bool IsCompound(const u8* p, u64 n) {
    return StartsWith(p, n, "\xD0\xCF\x11\xE0", 4) || HasAt(p, n, 4, "\xA1\xB1\x1A\xE1", 4);
}

// Binary content reads no upper-case copy: its one case-blind test
// searches the bytes themselves.
i32 ClassifyBinary(const u8* p, u64 n) {
    if (n > 1108 && IsCompound(p, n) && HasAt(p, n, 1105, "gaVT", 4)) return 407;
    bool toCompoundTest = false;
    if (n >= 20 && Get32(p, n, 0) == 256) {
        if (HasAt(p, n, 4, "Standard Jet DB", 15))
            return p[19] == 0 && MemFind(p, n, "KKD", 4) != nullptr ? 397 : 398;
        toCompoundTest = true;
    }
    if (!toCompoundTest) {
        if (n > 4100 && Get32(p, n, 0) == 1 && p[4096] == 5 && p[4100] == 2) return 396;
        if (n > 384 && StartsWith(p, n, "\xDB\xA5\x2D\x00", 4) && p[383] == 0 && p[384] != 0) return 390;
    }
    if (n >= 8 && IsCompound(p, n)) return ClassifyCompoundDocument(p, n);
    if (n > 9 && StartsWith(p, n, "\xFF\x57\x50\x43", 4)) {
        u8 product = p[9];
        return product >= 1 && product <= 26 ? kWordPerfectProducts[product - 1] : 374;
    }
    static const char* const kCellWords[] = {"ncells", "cellwidth", "cellheight"};
    u64 cellLimit = n > 10 ? (n - 10 < 4096 ? n - 10 : 4096) : 0;
    if (CountWordStarts(p, n, cellLimit, kCellWords, 3) >= 3) return 408;
    if (Contains(p, n, "LAME3.")) return 362;
    if (ContainsLetters(p, n, "SIMPLE") && ContainsLetters(p, n, "BITPIX")) return 409;
    u32 count;
    const FileTypeSignature* tableB = GetFileTypeTableB(&count);
    return MatchFileTypeTable(tableB, count, p, n);
}

const char* const kMailHeaderKeywords[] = {"RECEIVED:", "SUBJECT:",     "DATE:",    "FROM:", "TO:",
                                           "MESSAGE-ID:", "X-MAILER:", "MIME-VERSION:", "CONTENT-", "CC:"};

// Two mail header lines with known names among the first header lines.
bool LooksLikeMail(const u8* p, u64 n) {
    constexpr u64 kMaxLine = 8191;
    char* line = static_cast<char*>(malloc(kMaxLine + 1));
    if (!line) return false;
    u32 found = 0;
    u64 pos = 0;
    bool result = false;
    while (pos < n) {
        u64 len = 0;
        while (pos + len < n && len < kMaxLine && p[pos + len] != '\n') len++;
        memcpy(line, p + pos, len);
        line[len] = 0;
        pos += len;
        if (pos < n && p[pos] == '\n') pos++;
        if (len > 0 && line[len - 1] == '\r') line[--len] = 0;
        if (line[0] == ' ' || line[0] == '\t') continue;
        if (!IsHeaderLine(line)) break;
        for (u64 i = 0; i < len; i++)
            if (line[i] >= 'a' && line[i] <= 'z') line[i] = static_cast<char>(line[i] - 32);
        bool known = false;
        for (const char* keyword : kMailHeaderKeywords)
            if (strncmp(line, keyword, strlen(keyword)) == 0) known = true;
        if (known && ++found == 2) {
            result = true;
            break;
        }
    }
    free(line);
    return result;
}

i32 ClassifyText(const u8* p, const u8* upper, u64 n, u32 score, bool plain) {
    u64 m = n < 1024 ? n : 1024;
    if (Contains(upper, m, "#!") && Contains(upper, m, "BIN")) return 422;
    if (LooksLikeMail(p, n)) return 432;
    if (Contains(upper, n, "<SCRIPT")) {
        if (Contains(upper, n, "JAVASCRIPT")) return 426;
        if (Contains(upper, n, "VBSCRIPT")) return 427;
    }
    if (Contains(upper, m, "<HTML")) return 421;
    if (Contains(upper, n, "<JNLP") && Contains(upper, n, "</JNLP>")) return 420;
    if (Contains(p, n, "<%") && Contains(upper, n, "%>")) return 411;
    static const char kBinHex[] = "(This file must be converted with BinHex 4.0)";
    if (memcmp(p, kBinHex, n < 45 ? n : 45) == 0) return 410;
    if (score == 0 &&
        (Contains(upper, n, "ECHO") || Contains(upper, n, "ERRORLEVEL") || Contains(upper, n, "FOR %%")))
        return 412;
    if (Contains(p, n, "-----BEGIN PGP SIGNATURE-----") && Contains(p, n, "-----END PGP SIGNATURE-----"))
        return 413;
    if (Contains(upper, n, ">NAME") && Contains(upper, n, ">MENU") && Contains(upper, n, ">COMMAND")) return 415;
    if (Contains(p, n, "-----BEGIN X509 CRL-----") && Contains(p, n, "-----END X509 CRL-----")) return 416;
    static const char kRsaKey[] = "-----BEGIN RSA PRIVATE KEY-----";
    if (memcmp(p, kRsaKey, n < 31 ? n : 31) == 0) return 417;
    if (n > 8) {
        static const char* const kTableWords[] = {"TABLE", "VECTORS", "TUPLES", "DATA"};
        u64 limit = n - 8 < 4096 ? n - 8 : 4096;
        if (CountWordStarts(upper, n, limit, kTableWords, 4) >= 4) return 418;
    }
    return plain ? 423 : 424;
}

// The weights of one block of bytes for the binary or text decision.
struct ByteWeights {
    u32 unprintable = 0;  // bytes of none of the kinds below
    u32 zeros = 0;
    u32 notPlain = 0;     // nonzero: 0x8E, 0x99 or 0x9A seen (text, but not plain)
    // Printable ASCII, tab, LF and CR are text and weigh nothing.
};

// Compares joined without branches and no table, so that the compiler
// turns the loop into vector instructions.
ByteWeights WeighBytes(const u8* block, u32 length) {
    u32 unprintable = 0, zeros = 0, notPlain = 0;
    for (u32 k = 0; k < length; k++) {
        const u8 c = block[k];
        // The tests exclude each other, so sums stand for "or": the
        // compiler would turn an "or" of tests of one byte into a 64-bit
        // bit test, which it cannot vectorise.
        const u32 printable = u32{static_cast<u8>(c - 0x20) < 0x5F} + u32{static_cast<u8>(c - '\t') < 2} + u32{c == '\r'};
        const u32 zero = c == 0;
        const u32 notPlainByte = u32{c == 0x8E} + u32{static_cast<u8>(c - 0x99) < 2};
        unprintable += 1 - printable - zero - notPlainByte;
        zeros += zero;
        notPlain |= notPlainByte;
    }
    ByteWeights weights;
    weights.unprintable = unprintable;
    weights.zeros = zeros;
    weights.notPlain = notPlain;
    return weights;
}

}  // namespace

i32 ClassifyExecutable(const u8* buffer, u64 n, CMyStream* stream) {
    u64 imageEnd = static_cast<u64>(Get16(buffer, n, 4)) * 512 + (Get16(buffer, n, 2) & 0x1FF);
    if (n >= 996 && HasAt(buffer, n, 992, "UPX", 3)) return 373;
    // The DOS image size (e_cp, e_cblp) only places what a self-extractor
    // appends; the loader ignores it, so an image without one is still an
    // executable, classified by its headers.
    u8 head[34];
    bool haveHead = false;
    if (imageEnd > 512) {
        const u64 headPos = imageEnd - 512;
        if (headPos + sizeof(head) <= n) {
            memcpy(head, buffer + headPos, sizeof(head));
            haveHead = true;
        } else if (stream) {
            haveHead = ReadStreamAt(stream, headPos, head, sizeof(head));
        }
    }
    if (haveHead && n > 4) {
        if (Get16(head, sizeof(head), 2) == 0xEA60) return 368;
        if (memcmp(head, "Rar!", 4) == 0) return 369;
        if (n > 34 && memcmp(head + 30, "PKLI", 4) == 0) return 370;
        if (n > 235 && HasAt(buffer, n, 218, "WinZip or PKUNZIP", 17)) return 372;
    }
    if (stream) {
        i32 tail = ClassifyExecutableTail(stream);
        if (tail) return tail;
    }
    if (n <= 64) return 358;
    if (Get16(buffer, n, 24) != 64) return 434;
    u64 h = Get32(buffer, n, 60);
    if (h >= n - 24) return 358;
    if (HasAt(buffer, n, h, "NE", 2)) return (Get16(buffer, n, h + 12) & 0x8000) ? 441 : 437;
    if (HasAt(buffer, n, h, "LE", 2)) return 436;
    if (HasAt(buffer, n, h, "PE", 2)) {
        u32 c = Get16(buffer, n, h + 22);
        if (Get16(buffer, n, h + 24) == 0x20B) return (c & 0x2000) ? 443 : (c & 0x1000) ? 444 : 442;
        return (c & 0x2000) ? 438 : (c & 0x1000) ? 439 : 435;
    }
    return 358;
}

i32 DetectFileType(const void* buffer, u64 length, CMyStream* stream, u32 options) {
    const u8* p = static_cast<const u8*>(buffer);
    u64 n = length < kFileTypeScanLimit ? length : kFileTypeScanLimit;
    if (!p || n < 2) return 0;
    if (p[0] == 'M' && p[1] == 'Z') {
        i32 code = ClassifyExecutable(p, n, stream);
        if (code) return code;
    }
    u32 count;
    const FileTypeSignature* tableA = GetFileTypeTableA(&count);
    i32 code = MatchFileTypeTable(tableA, count, p, n);
    if (code) return code;
    if (p[0] == 0xFF && p[1] == 0xFE) return 429;
    // PDF readers find the header anywhere in the first KiB.
    const u64 pdfWindow = n < kPdfHeaderWindow ? n : kPdfHeaderWindow;
    if (MemFind(p, pdfWindow, "%PDF-", 5) != nullptr) return kFileTypePdf;

    // The weight of unprintable bytes decides binary or text: content is
    // binary once it passes a tenth of n, and as the weight only grows, the
    // check after every block of 256 bytes decides the same. Upper-casing
    // maps letters to letters and 0xE0-0xFF to 0xC0-0xDF, so the raw bytes
    // weigh the same and the upper-case copy is made only for the text
    // tests, which read it.
    const u64 zeroWeight = n / 40 + 1;
    u64 unprintable = 0, zeros = 0;
    bool plain = true;
    bool binary = false;
    for (u64 i = 0; i < n && !binary;) {
        const u64 stop = i + 256 < n ? i + 256 : n;
        const ByteWeights block = WeighBytes(p + i, static_cast<u32>(stop - i));
        i = stop;
        unprintable += block.unprintable;
        zeros += block.zeros;
        if (block.notPlain != 0) plain = false;
        binary = unprintable + zeros * zeroWeight > n / 10;
    }
    const u32 score = static_cast<u32>(unprintable + zeros * zeroWeight);
    if (binary) return ClassifyBinary(p, n);
    if (!(options & kFileTypeClassifyText)) return plain ? 423 : 424;
    u8 upper[kFileTypeScanLimit];
    for (u64 i = 0; i < n; i++)
        upper[i] = static_cast<u8>((p[i] >= 'a' && p[i] <= 'z') || p[i] >= 0xE0 ? p[i] - 32 : p[i]);
    return ClassifyText(p, upper, n, score, plain);
}

i32 DetectBufferFileType(const void* buffer, u64 length, CMyStream* stream, u32 options) {
    return DetectFileType(buffer, length, stream, options);
}

i32 DetectStreamFileType(CMyStream* stream, u32 options) {
    if (!stream || stream->Seek(0, 0) != 0) return 0;
    u8* buffer = static_cast<u8*>(malloc(kFileTypeScanLimit));
    if (!buffer) return 0;
    u32 got = 0;
    while (got < kFileTypeScanLimit) {
        u32 r = stream->Read(buffer + got, kFileTypeScanLimit - got);
        if (r == 0) break;
        got += r;
    }
    i32 code = DetectFileType(buffer, got, stream, options);
    free(buffer);
    return code;
}
