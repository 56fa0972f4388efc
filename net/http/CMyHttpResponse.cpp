// CMyHttpSession: reading a response. The server is untrusted: header lines
// are capped, chunk sizes are checked for overflow, and the decoded body is
// capped by the session's maximum.

#include <strings.h>

#include <cstring>

#include "codecs/compress/CGzWrite.h"
#include "net/http/CMyHttpSession.h"
#include "net/tcp/CTcpConnection.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/SeqStreamAdapters.h"

namespace {

const char* SkipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

bool StartsWithNoCase(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// The value after "Name:", blanks and tabs removed at both ends, into value.
void TrimmedValue(const char* afterColon, FString_G* value) {
    const char* p = SkipBlanks(afterColon);
    const char* end = p + strlen(p);
    while (end > p && (end[-1] == ' ' || end[-1] == '\t')) end--;
    value->Assign(p, static_cast<u32>(end - p));
    value->CStr();
}

// Decimal digits only; false for anything else or a value beyond 2^62.
bool ParseLength(const char* text, u64* length) {
    if (*text < '0' || *text > '9') return false;
    u64 value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        value = value * 10 + static_cast<u64>(*text - '0');
        if (value > (1ull << 62)) return false;
    }
    if (*text != 0) return false;
    *length = value;
    return true;
}

int HexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const char* CMyHttpSession::GetResponseHeader(const char* name) const {
    const CMyHashTable::Entry* e = m_responseHeaders.Find(name);
    return e != nullptr ? static_cast<const char*>(e->value) : nullptr;
}

bool CMyHttpSession::Deliver(CSeqWrite* output, const void* data, u32 length) {
    m_rawBody += length;
    if (m_rawBody > m_maxBody) return false;
    return output->Write(data, length) == length;
}

bool CMyHttpSession::ReadSizedBody(CSeqWrite* output, u64 length) {
    if (length > m_maxBody) return false;
    u8 block[kBlockSize];
    while (length > 0) {
        const u32 want = length < kBlockSize ? static_cast<u32>(length) : kBlockSize;
        const u32 n = m_connection->Read(block, want);
        if (n == 0 || !Deliver(output, block, n)) return false;
        length -= n;
    }
    return true;
}

bool CMyHttpSession::ReadChunkedBody(CSeqWrite* output) {
    CTcpConnection* c = m_connection;
    u8 block[kBlockSize];
    int next = c->GetByte();
    for (;;) {
        u64 size = 0;
        int digits = 0;
        for (int v; (v = HexValue(next)) >= 0; next = c->GetByte()) {
            // 15 digits already pass any body cap: more is an attack or junk.
            if (++digits > 15) return false;
            size = size * 16 + static_cast<u64>(v);
        }
        if (digits == 0 || size == 0) return true;
        if (next != '\n') {
            // Chunk extensions and the CR: up to the LF, at most 100 bytes.
            int skipped = 0;
            while (next != '\n') {
                if (next < 0 || ++skipped > 100) return true;
                next = c->GetByte();
            }
        }
        if (size > m_maxBody) return false;
        while (size > 0) {
            const u32 want = size < kBlockSize ? static_cast<u32>(size) : kBlockSize;
            const u32 n = c->Read(block, want);
            if (n == 0 || !Deliver(output, block, n)) return false;
            size -= n;
        }
        next = c->GetByte();
        if (next == '\r') next = c->GetByte();
        if (next == '\n') next = c->GetByte();
    }
}

bool CMyHttpSession::ReadUntilEnd(CSeqWrite* output, bool closing) {
    CTcpConnection* c = m_connection;
    u8 block[kBlockSize];
    bool first = true;
    for (;;) {
        u32 n;
        if (closing || first) n = c->Read(block, kBlockSize);
        else n = c->ReadWithTimeout(block, kBlockSize, kIdleEndMs);
        if (n == 0) {
            // The server closing the connection ends the body completely;
            // a time-out or reset before any data is a failure.
            if (c->GetLastError() == 0) return true;
            if (closing || first) return false;
            // Quiet after data: the body is taken as ended. Nothing tells
            // where it really ends, so the connection is not reused.
            c->Close();
            return true;
        }
        first = false;
        if (!Deliver(output, block, n)) return false;
    }
}

i32 CMyHttpSession::ReadResponse() {
    m_responseBody->Clear();
    m_responseHeaders.RemoveAll();
    m_status = 0;
    m_rawBody = 0;
    bool haveLength = false;
    u64 length = 0;
    bool chunked = false;
    bool closing = false;
    bool gzip = false;
    bool statusSeen = false;
    char line[kMaxHeaderLine];
    FString_G value;
    for (;;) {
        const i32 n = m_connection->ReadLine(line, true, false, sizeof line);
        if (n == CMyStream::kLineNone || n == CMyStream::kLineTooLong) return 0;
        if (n == 0) {
            if (!statusSeen) continue;  // blank lines before the status line
            break;
        }
        if (StartsWithNoCase(line, "HTTP/")) {
            statusSeen = true;
            char* cut = line + strcspn(line, " \t");
            const bool hasBlank = *cut != 0;
            if (hasBlank) *cut++ = 0;
            const char* rest = SkipBlanks(cut);
            m_responseHeaders.SetText(":HTTP", line + 5);
            m_responseHeaders.SetText(":HTTPRET", rest);
            m_status = 0;
            if (hasBlank)
                for (const char* p = rest; *p >= '0' && *p <= '9' && m_status < 100000; p++)
                    m_status = m_status * 10 + (*p - '0');
            continue;
        }
        char* colon = strchr(line, ':');
        if (colon == nullptr) continue;
        char* nameEnd = colon;
        while (nameEnd > line && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t')) nameEnd--;
        *nameEnd = 0;
        TrimmedValue(colon + 1, &value);
        const char* v = value.CStr();
        if (strcasecmp(line, "Content-Length") == 0) {
            if (!ParseLength(v, &length)) return m_status = 0;
            haveLength = true;
        } else if (strcasecmp(line, "Connection") == 0) {
            if (strcasecmp(v, "close") == 0) closing = true;
        } else if (strcasecmp(line, "Transfer-Encoding") == 0) {
            if (strcasecmp(v, "chunked") == 0) chunked = true;
        } else if (strcasecmp(line, "Content-Encoding") == 0) {
            if (strcasecmp(v, "gzip") == 0) gzip = true;
        }
        m_responseHeaders.SetText(line, v);
    }
    if (!statusSeen) return m_status = 0;

    CSeqWriteStream plain(m_responseBody);
    CGzWrite inflater(&plain);
    inflater.SetOutputLimit(m_maxBody);
    CSeqWrite* output = gzip ? static_cast<CSeqWrite*>(&inflater) : &plain;
    bool complete;
    // A chunked coding decides the length even when a length is given too,
    // so that the two can never disagree about where the next response
    // starts.
    if (chunked) complete = ReadChunkedBody(output);
    else if (haveLength) complete = ReadSizedBody(output, length);
    else complete = ReadUntilEnd(output, closing);
    if (complete && gzip && m_rawBody != 0) complete = inflater.Finish() == kGzOk;
    m_responseBody->Flush();
    m_responseBody->Seek(0, 0);
    if (closing) m_connection->Close();
    if (!complete) {
        // A failed response leaves no partial body behind.
        m_responseBody->Clear();
        m_status = 0;
    }
    return m_status;
}
