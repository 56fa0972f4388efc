#include "codecs/mime/EncodedBlockLines.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "codecs/text/BinHex.h"
#include "core/text/TextMatch.h"
#include "streams/stream/CMyStream.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes read at a time, and the most of a line start that is looked at.
constexpr u32 kReadBlock = 65536;
constexpr u32 kLookAhead = 64;

bool OpensBlock(const u8* at, u32 available) {
    char line[kLookAhead];
    u32 n = 0;
    while (n < available && n < sizeof line - 1 && at[n] != '\n' && at[n] != '\r') {
        line[n] = static_cast<char>(at[n]);
        n++;
    }
    line[n] = 0;
    return (strncasecmp(line, "begin", 5) == 0 && IsBlank(line[5])) ||
           (strncasecmp(line, "begin-base64", 12) == 0 && IsBlank(line[12])) || strncasecmp(line, "=ybegin", 7) == 0 ||
           IsBinHexHeaderLine(line);
}

// The mode and name after a begin word of keywordLength characters.
bool IsBeginLine(const char* line, const char* keyword, u64 keywordLength, const char** name) {
    if (strncasecmp(line, keyword, keywordLength) != 0 || !IsBlank(line[keywordLength])) return false;
    const char* p = line + keywordLength;
    while (IsBlank(*p))
        p++;
    const char* digits = p;
    while (*p >= '0' && *p <= '7')
        p++;
    // uudecode reads the mode as any octal number ("00644", "100644").
    if (p - digits < 3 || (*p != 0 && !IsBlank(*p))) return false;
    while (IsBlank(*p))
        p++;
    if (name != nullptr) *name = p;
    return true;
}

// A line that holds only word, with blanks and tabs around it.
bool IsLoneWord(const char* line, const char* word, u64 wordLength) {
    while (IsBlank(*line))
        line++;
    if (strncmp(line, word, wordLength) != 0) return false;
    line += wordLength;
    while (IsBlank(*line))
        line++;
    return *line == 0;
}

} // namespace

bool IsUuBeginLine(const char* line, const char** name) { return IsBeginLine(line, "begin", 5, name); }

bool IsUuBase64BeginLine(const char* line, const char** name) { return IsBeginLine(line, "begin-base64", 12, name); }

bool IsUuBase64EndLine(const char* line) { return IsLoneWord(line, "====", 4); }

bool IsLooseUuBeginLine(const char* line, const char** name) {
    if (strncasecmp(line, "BEGIN 6", 7) != 0 && strncasecmp(line, "BEGIN 7", 7) != 0) return false;
    if (name != nullptr) *name = strlen(line) >= 11 ? line + 10 : line + strlen(line);
    return true;
}

bool IsUuEndLine(const char* line) { return IsLoneWord(line, "end", 3); }

bool IsLooseUuEndLine(const char* line) {
    if (strncasecmp(line, "END", 3) != 0) return false;
    // A data line: the length character, then four characters for every
    // three bytes, all of them in the uuencode alphabet.
    u32 bytes = static_cast<u32>(line[0] - ' ') & 63;
    u32 need = 1 + (bytes + 2) / 3 * 4;
    for (u32 i = 0; i < need; i++)
        if (line[i] < ' ' || line[i] > '`') return true;
    return false;
}

void CopyBlockName(const char* start, const char* end, char* out, u32 size) {
    while (start < end && (IsBlank(*start) || *start == '\r' || *start == '\n'))
        start++;
    while (end > start && (IsBlank(end[-1]) || end[-1] == '\r' || end[-1] == '\n'))
        end--;
    u64 n = static_cast<u64>(end - start);
    if (n > size - 1) n = size - 1;
    memcpy(out, start, n);
    out[n] = 0;
}

bool MayHoldEncodedBlocks(CMyStream* body) {
    if (body == nullptr || body->Seek(0, 0) != 0) return false;
    u8* buffer = static_cast<u8*>(malloc(kReadBlock + kLookAhead));
    if (buffer == nullptr) return false;
    bool found = false;
    bool lineStart = true;
    u32 kept = 0;
    for (bool last = false; !found && !last;) {
        const u32 got = body->Read(buffer + kept, kReadBlock);
        last = got == 0;
        const u32 fill = kept + got;
        u32 i = 0;
        while (i < fill) {
            if (lineStart) {
                // A line start near the end waits for the next block.
                if (!last && fill - i < kLookAhead) break;
                if (OpensBlock(buffer + i, fill - i)) {
                    found = true;
                    break;
                }
                lineStart = false;
            }
            const u8* lf = static_cast<const u8*>(memchr(buffer + i, '\n', fill - i));
            if (lf == nullptr) {
                i = fill;
                break;
            }
            i = static_cast<u32>(lf - buffer) + 1;
            lineStart = true;
        }
        kept = fill - i;
        memmove(buffer, buffer + i, kept);
    }
    free(buffer);
    return found;
}

namespace {

// The decimal value of " key=" in a yEnc control line, before its "name="
// (which runs to the end and may hold anything); *found says whether the key
// is there.
u64 YencKey(const char* line, const char* key, bool* found) {
    const u64 keyLength = strlen(key);
    const char* name = FindTextNoCase(line, " name=");
    for (const char* at = line; (at = FindTextNoCase(at, key)) != nullptr; at += keyLength) {
        if (name != nullptr && at > name) break;
        if (at == line || (at[-1] != ' ' && at[-1] != '\t') || at[keyLength] != '=') continue;
        *found = true;
        return strtoull(at + keyLength + 1, nullptr, 10);
    }
    return 0;
}

}  // namespace

void YencPiece::ReadLine(const char* line) {
    bool found = false;
    if (strncasecmp(line, "=ybegin", 7) == 0) {
        YencKey(line, "part", &multipart);
        total = YencKey(line, "total", &found);
        size = YencKey(line, "size", &found);
    } else if (strncasecmp(line, "=ypart", 6) == 0) {
        begin = YencKey(line, "begin", &found);
        end = YencKey(line, "end", &found);
    }
}

bool YencPiece::IsFragment() const {
    if (!multipart || total == 1) return false;
    return !(begin == 1 && size > 0 && end == size);
}
