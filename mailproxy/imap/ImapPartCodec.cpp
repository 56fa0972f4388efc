#include "mailproxy/imap/ImapPartCodec.h"

#include <cstdio>

#include "streams/stream/CMyStreamBuf.h"

namespace {

constexpr u32 kBase64Group = 57;  // bytes of one 76-character line
constexpr u32 kQpLine = 75;       // characters before a soft break

int HexValue(u8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// True for the bytes that quoted-printable writes as "=XX": controls, the
// characters that gateways of other character sets change, '=' and 8-bit.
bool QpEscaped(u8 c) {
    if (c == '\t') return false;
    if (c < 32 || c >= 123) return true;
    switch (c) {
        case '!': case '"': case '#': case '$': case ')': case '=': case '@':
        case '[': case '\\': case ']': case '^': case '`': return true;
        default: return false;
    }
}

bool Put(CMyStream& out, const void* data, u32 length) { return out.Write(data, length) == length; }

bool EncodeBase64Lines(CMyStream& in, CMyStream& out) {
    u8 group[kBase64Group];
    char line[kBase64Group / 3 * 4 + 3];
    for (;;) {
        u32 got = 0;
        while (got < kBase64Group) {
            const u32 n = in.Read(group + got, kBase64Group - got);
            if (n == 0 || n == 0xFFFFFFFFu) break;
            got += n;
        }
        if (got > 0) {
            EncodeBase64(group, got, line);
            const u32 length = (got + 2) / 3 * 4;
            line[length] = '\r';
            line[length + 1] = '\n';
            if (!Put(out, line, length + 2)) return false;
        }
        if (got < kBase64Group) break;
    }
    return Put(out, "\r\n", 2);
}

bool EncodeQuotedPrintable(CMyStream& in, CMyStream& out) {
    u32 column = 0;
    int c = in.GetByte();
    while (c >= 0) {
        const int next = in.GetByte();
        if (column > kQpLine) {
            if (!Put(out, "=\r\n", 3)) return false;
            column = 0;
        }
        const u8 byte = static_cast<u8>(c);
        if (byte == '\r' && next == '\n') {
            if (!Put(out, "\r\n", 2)) return false;
            column = 0;
            c = in.GetByte();
            continue;
        }
        char escaped[4];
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

}  // namespace

ImapPartDecoder::ImapPartDecoder(const FString& encoding) {
    if (encoding.Equals("base64")) {
        m_kind = Kind::kBase64;
    } else if (encoding.Equals("quoted-printable")) {
        m_kind = Kind::kQuotedPrintable;
    } else {
        m_kind = Kind::kCopy;
    }
}

bool ImapPartDecoder::Write(CMyStream& out, const u8* data, u32 length) {
    switch (m_kind) {
        case Kind::kCopy: return Put(out, data, length);
        case Kind::kQuotedPrintable: return WriteQuotedPrintable(out, data, length);
        case Kind::kBase64: break;
    }
    u8 decoded[3072];
    while (length > 0) {
        const u32 piece = length < 4096 ? length : 4096;
        const u32 n = DecodeBase64ChunkN(&m_base64, reinterpret_cast<const char*>(data), piece, decoded, sizeof decoded);
        if (!Put(out, decoded, n)) return false;
        data += piece;
        length -= piece;
    }
    return true;
}

bool ImapPartDecoder::WriteQuotedPrintable(CMyStream& out, const u8* data, u32 length) {
    u8 decoded[4096];
    u32 fill = 0;
    for (u32 i = 0; i < length; i++) {
        if (fill + 3 > sizeof decoded) {
            if (!Put(out, decoded, fill)) return false;
            fill = 0;
        }
        const u8 c = data[i];
        if (!m_escape) {
            if (c == '=') {
                m_escape = true;
                m_pendingCount = 0;
            } else {
                decoded[fill++] = c;
            }
            continue;
        }
        if (m_pendingCount == 0) {
            if (c == '\n') {
                m_escape = false;  // soft break "=" LF
            } else {
                m_pending[m_pendingCount++] = c;
            }
            continue;
        }
        // The second character after '='.
        m_escape = false;
        const u8 first = m_pending[0];
        if (first == '\r' && c == '\n') continue;  // soft break "=" CR LF
        const int high = HexValue(first);
        const int low = HexValue(c);
        if (high >= 0 && low >= 0) {
            decoded[fill++] = static_cast<u8>(high * 16 + low);
            continue;
        }
        // Not an escape: the text stays as it came, and c is read anew.
        decoded[fill++] = '=';
        decoded[fill++] = first;
        i--;
    }
    return Put(out, decoded, fill);
}

bool ImapPartDecoder::Finish(CMyStream& out) {
    if (!m_escape) return true;
    m_escape = false;
    u8 rest[3] = {'=', m_pending[0], 0};
    return Put(out, rest, 1 + m_pendingCount);
}

bool ImapReencodePart(CMyStream& buffer, const FString& encoding) {
    const bool base64 = encoding.Equals("base64");
    if (!base64 && !encoding.Equals("quoted-printable")) return true;
    CMyStreamBuf encoded(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (buffer.Seek(0, 0) != 0) return false;
    if (!(base64 ? EncodeBase64Lines(buffer, encoded) : EncodeQuotedPrintable(buffer, encoded))) return false;
    if (buffer.Seek(0, 0) != 0 || !buffer.Truncate()) return false;
    const u64 size = encoded.GetSize();
    if (encoded.WriteTo(&buffer) != size) return false;
    return buffer.Flush() >= 0;
}
