/*
 * Encodes part content for mail transfer, streaming it so that no part has to fit in memory.
 * ImapEncodePart chooses one encoder by the encoding code and copies the bytes for codes it has no
 * encoder for. Reading starts at the current position of the input and nothing here rewinds it, so
 * the caller seeks first. A failed write ends the work at once with false and leaves the output
 * partly written. No state is kept between calls.
 */
#include "mailproxy/imap/ImapPartCodec.h"

#include <cstdio>
#include <cstring>

#include "codecs/mime/MimeHeaderTable.h"
#include "core/strings/FString.h"
#include "core/text/Base64.h"
#include "core/text/UuEncode.h"
#include "streams/stream/CMyStream.h"

namespace {

// Must stay a multiple of 3: a group that is not would put base64 padding in the middle of the
// data.
constexpr u32 kBase64Group = 57;  // bytes of one 76-character line
constexpr u32 kQpLine = 75;       // characters before a soft break
constexpr u32 kUuGroup = 45;      // bytes of one uuencoded line

// True for the bytes that quoted-printable writes as "=XX": controls, the
// characters that gateways of other character sets change, '=' and 8-bit.
bool QpEscaped(u8 c) {
    // A tab may stand as it is inside a line; EncodeQuotedPrintable escapes the one that ends a
    // line.
    if (c == '\t') return false;
    if (c < 32 || c >= 123) return true;
    switch (c) {
        case '!': case '"': case '#': case '$': case ')': case '=': case '@':
        case '[': case '\\': case ']': case '^': case '`': return true;
        default: return false;
    }
}

bool Put(CMyStream& out, const void* data, u32 length) { return out.Write(data, length) == length; }

// Fills group with up to size bytes of in; the count (short at its end).
u32 ReadGroup(CMyStream& in, u8* group, u32 size) {
    u32 got = 0;
    // One Read may give less than was asked for. The encoders take a short group as the end of the
    // input, so the group is filled up first.
    while (got < size) {
        const u32 n = in.Read(group + got, size - got);
        if (n == 0 || n == 0xFFFFFFFFu) break;
        got += n;
    }
    return got;
}

bool EncodeBase64Lines(CMyStream& in, CMyStream& out) {
    u8 group[kBase64Group];
    char line[kBase64Group / 3 * 4 + 3];
    for (;;) {
        const u32 got = ReadGroup(in, group, kBase64Group);
        if (got > 0) {
            EncodeBase64(group, got, line);
            // Rounds up to whole groups of four characters: 57 bytes give 76, a last single byte
            // gives 4 with its padding.
            const u32 length = (got + 2) / 3 * 4;
            line[length] = '\r';
            line[length + 1] = '\n';
            if (!Put(out, line, length + 2)) return false;
        }
        // When the input is an exact multiple of 57 bytes, one more round reads nothing, writes no
        // line and ends here.
        if (got < kBase64Group) break;
    }
    return Put(out, "\r\n", 2);
}

bool EncodeQuotedPrintable(CMyStream& in, CMyStream& out) {
    u32 column = 0;
    int c = in.GetByte();
    while (c >= 0) {
        // One byte of lookahead tells a CR LF pair from a lone CR, and a blank inside a line from
        // one that ends it.
        const int next = in.GetByte();
        if (column > kQpLine) {
            if (!Put(out, "=\r\n", 3)) return false;
            column = 0;
        }
        const u8 byte = static_cast<u8>(c);
        // Only the pair passes as a line break. A lone CR or LF is content and goes out as =0D or
        // =0A.
        if (byte == '\r' && next == '\n') {
            if (!Put(out, "\r\n", 2)) return false;
            column = 0;
            c = in.GetByte();
            continue;
        }
        char escaped[4];
        // Decoders drop blanks at a line end, so "a", blank, CR LF is written as "a=20" and CR LF.
        const bool blankAtEnd = (byte == ' ' || byte == '\t') && (next == '\r' || next == '\n');
        if (blankAtEnd || QpEscaped(byte)) {
            snprintf(escaped, sizeof escaped, "=%.2X", byte);
            if (!Put(out, escaped, 3)) return false;
            column += 3;
        } else {
            if (!out.PutChar(byte)) return false;
            column++;
        }
        c = next;
    }
    return Put(out, "\r\n", 2);
}

bool EncodeUuLines(CMyStream& in, CMyStream& out, const char* fileName) {
    // The name goes on the "begin" line: a line break in it would end that
    // line early.
    FString_G begin;
    begin.AssignCStr("begin 644 ");
    // fileName must not be null; an empty one is replaced, so that the line still carries a name.
    for (const char* p = *fileName != 0 ? fileName : "part"; *p != 0; p++) {
        begin.AppendChar(*p == '\r' || *p == '\n' ? '_' : static_cast<u8>(*p));
    }
    begin.AppendCString("\r\n");
    if (!Put(out, begin.Data(), begin.Length())) return false;
    u8 group[kUuGroup];
    char line[kUuGroup * 2 + 6];
    for (;;) {
        const u32 got = ReadGroup(in, group, kUuGroup);
        if (got == 0) break;
        EncodeUuLine(group, got, line);
        // Relies on EncodeUuLine ending the line with a zero byte; the CR then overwrites that
        // byte.
        const u32 length = static_cast<u32>(strlen(line));
        line[length] = '\r';
        line[length + 1] = '\n';
        if (!Put(out, line, length + 2)) return false;
        if (got < kUuGroup) break;
    }
    // The lone backquote is a line of length zero, which ends the data before "end".
    return Put(out, "`\r\nend\r\n", 8);
}

constexpr u32 kYencLine = 128;  // data characters of one yEnc line

// The name goes on the "=ybegin" line as it came, without line breaks.
bool EncodeYencLines(CMyStream& in, CMyStream& out, const char* fileName) {
    // Finds the position without moving it, since the size announced counts only what is left to
    // encode: at 10 of 110 bytes it is 100.
    const u64 at = in.Seek(0, 1);
    const u64 total = in.GetSize();
    const u64 size = at != CMyStream::kSeekFailed && total != CMyStream::kSeekFailed && total >= at ? total - at : 0;
    FString_G line;
    line.Format("=ybegin line=%u size=%llu name=", kYencLine, static_cast<unsigned long long>(size));
    for (const char* p = *fileName != 0 ? fileName : "part"; *p != 0; p++)
        line.AppendChar(*p == '\r' || *p == '\n' ? '_' : static_cast<u8>(*p));
    line.AppendCString("\r\n");
    if (!Put(out, line.Data(), line.Length())) return false;
    // An escape pair is never split, so a line at column 127 can grow to 129 characters, plus CR
    // LF.
    char data[kYencLine * 2 + 4];
    u32 column = 0;
    for (int c = in.GetByte(); c >= 0; c = in.GetByte()) {
        // The sum wraps at 256: byte 214 becomes 0, which is critical and goes out as "=@" (0 +
        // 64).
        const u8 byte = static_cast<u8>(c + 42);
        // The critical characters, and a dot or blank that starts a line
        // (dot-stuffing and line-end trimming would change them).
        const bool escaped = byte == 0 || byte == '\n' || byte == '\r' || byte == '=' ||
                             (column == 0 && (byte == '.' || byte == ' ' || byte == '\t'));
        if (escaped) {
            data[column++] = '=';
            data[column++] = static_cast<char>(byte + 64);
        } else {
            data[column++] = static_cast<char>(byte);
        }
        if (column >= kYencLine) {
            data[column++] = '\r';
            data[column++] = '\n';
            if (!Put(out, data, column)) return false;
            column = 0;
        }
    }
    // A full line was already written in the loop, so 128 unescaped characters leave no empty line
    // here.
    if (column > 0) {
        data[column++] = '\r';
        data[column++] = '\n';
        if (!Put(out, data, column)) return false;
    }
    line.Format("=yend size=%llu\r\n", static_cast<unsigned long long>(size));
    return Put(out, line.Data(), line.Length());
}

}  // namespace

bool ImapEncodePart(CMyStream& in, CMyStream& out, int encoding, const char* fileName) {
    switch (encoding) {
        case kMimeEncBase64:
        case kMimeEncGzip64: return EncodeBase64Lines(in, out);
        case kMimeEncQuotedPrintable: return EncodeQuotedPrintable(in, out);
        case kMimeEncUuencode: return EncodeUuLines(in, out, fileName);
        case kMimeEncYenc: return EncodeYencLines(in, out, fileName);
        default: break;
    }
    for (;;) {
        u8 block[65536];
        const u32 got = in.Read(block, sizeof block);
        // The failure value has to be caught before Put, which would take it as a length.
        if (got == 0xFFFFFFFFu) return false;
        if (got == 0) return true;
        if (!Put(out, block, got)) return false;
    }
}
