// The records' line forms and the data-block codecs.

#include "remotemgr/RemoteManagerBase.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "remotemgr/RemoteManagerWords.h"
#include "streams/stream/CMyStream.h"

namespace {

// Turns the stream's byte count into one yes or no: a short write counts as failure. Zero length
// succeeds without a call to Write, so empty lines and empty tails need no test in the callers.
bool WriteAll(CMyStream* stream, const void* data, u32 length) {
    return length == 0 || stream->Write(data, length) == length;
}

// Receives decoded block bytes and hands every complete line to a list; a
// tail without LF waits for the rest of its line.
class LineListStream : public CMyStream {
public:
    explicit LineListStream(CMyStringListT* list) : CMyStream(0, 0, 0), m_list(list) {}
    u32 RawRead(void*, u32) override { return 0; }
    // Pieces may be cut anywhere, even between CR and LF: "ab\r" followed by "\ncd\n" yields "ab"
    // and "cd". When the list cannot take a line, the count returned stops at that line's start,
    // so WriteAll sees a short write and ReadDotBlock gives up.
    u32 RawWrite(const void* src, u32 count) override {
        const char* data = static_cast<const char*>(src);
        u32 done = 0;
        while (done < count) {
            const void* lf = memchr(data + done, '\n', count - done);
            if (lf == nullptr) {
                m_pending.Append(data + done, count - done);
                return count;
            }
            u32 end = static_cast<u32>(static_cast<const char*>(lf) - data);
            m_pending.Append(data + done, end - done);
            u32 length = m_pending.Length();
            const char* text = length != 0 ? reinterpret_cast<const char*>(m_pending.Data()) : "";
            // Tested on the joined text, not on the incoming piece, so a CR that came with an
            // earlier write is dropped too.
            if (length != 0 && text[length - 1] == '\r') --length;
            if (m_list->AddTail(text, length) == nullptr) return done;
            m_pending.Empty();
            done = end + 1;
        }
        return count;
    }
    bool RawSetEnd() override { return true; }
    bool RawSeek(i64, u64*, u32) override { return true; }
    bool IsOpen() override { return true; }

private:
    CMyStringListT* m_list;
    FString_G m_pending;
};

}  // namespace

// --- Records ---

bool RemoteManagerBase::tTools::Send(CMyStream* stream, char* lineBuffer) {
    // kSendSize keeps the line to 8188 characters, so CR and LF land at 8188 and 8189 at the
    // latest, inside the 8192-byte buffer.
    i32 n = Serialize(lineBuffer, kSendSize);
    if (n < 0) return false;
    if (n == 0) return true;
    // The line already stands in lineBuffer, so the record can be emptied here; it stays empty
    // even if the write below fails. After a result of -1 or 0 the record keeps its content.
    Clear();
    lineBuffer[n] = '\r';
    lineBuffer[n + 1] = '\n';
    if (!WriteAll(stream, lineBuffer, static_cast<u32>(n) + 2)) return false;
    return stream->FlushWriteBuffer() >= 0;
}

i32 RemoteManagerBase::tRequest::Serialize(char* buffer, u32 size) {
    return SerializeRemoteManagerWords(*this, buffer, size, 0);
}

void RemoteManagerBase::tRequest::Clear() {
    text.Empty();
    RemoveAll();
}

i32 RemoteManagerBase::tResponse::Serialize(char* buffer, u32 size) {
    // A status of 0 yields an empty line, which Send takes as success with nothing written.
    if (status == 0 || size <= 2) return 0;
    char code[8];
    // The modulus holds the code to three digits, which the fixed offset 3 below relies on: 7
    // becomes "007" and 1220 becomes "220".
    snprintf(code, sizeof(code), "%03u", status % 1000);
    memcpy(buffer, code, 3);
    i32 pos = SerializeRemoteManagerWords(*this, buffer, size, 3);
    if (pos < 0) return -1;
    const u32 length = text.Length();
    if (length != 0) {
        const char* data = reinterpret_cast<const char*>(text.Data());
        // A line end inside the free text would split the response into two lines for the reader,
        // so such a text fails the whole record.
        if (memchr(data, '\r', length) != nullptr || memchr(data, '\n', length) != nullptr) return -1;
        // Room is needed for the blank and the text, with one byte of size left over. With size
        // 8189 and no words pos is 3, so the longest text is 8184 characters and the line ends at
        // 3 + 1 + 8184 = 8188. The u64 sum cannot wrap.
        if (static_cast<u64>(length) + 1 >= size - static_cast<u32>(pos)) return -1;
        buffer[pos++] = ' ';
        memcpy(buffer + pos, data, length);
        pos += static_cast<i32>(length);
    }
    return pos;
}

void RemoteManagerBase::tResponse::Clear() {
    status = 0;
    text.Empty();
    RemoveAll();
}

void RemoteManagerBase::tResponse::Set(u32 code, const char* freeText) {
    status = code;
    text.SetCStr(freeText);
}

bool RemoteManagerBase::tResponse::AddNumber(i64 value) {
    // The longest value, -9223372036854775808, takes 20 characters and a zero, so 24 bytes
    // suffice.
    char word[24];
    snprintf(word, sizeof(word), "%lld", static_cast<long long>(value));
    return AddWord(word);
}

// For "330 120 a.zip" status becomes 330, the list keeps "120" and "a.zip", and the result is 2.
// The member text is not filled; the client takes free text from the raw line instead.
i32 RemoteManagerBase::tResponse::Parse(const char* line, u32 length) {
    if (!SplitRemoteManagerWords(line, length, *this) || head == nullptr) return -1;
    const char* word = head->Text();
    u32 value = 0;
    // The limit of three characters keeps value below 1000, so the sum cannot overflow; "0220" is
    // refused for its length.
    bool number = word[0] != 0 && strlen(word) <= 3;
    for (const char* p = word; number && *p != 0; ++p) {
        if (*p < '0' || *p > '9') number = false;
        else value = value * 10 + static_cast<u32>(*p - '0');
    }
    // word points into this node, so the number is worked out before the node goes. Afterwards
    // Word(0) is the first word behind the status.
    RemoveAt(head);
    if (!number || value < 1 || value > 999) return -1;
    status = value;
    return static_cast<i32>(count);
}

// Counts from 0 and walks the list. An index past the end gives "" rather than null, so callers
// can compare or convert the result directly.
const char* RemoteManagerBase::tResponse::Word(u32 index) const {
    const Node* node = head;
    for (u32 i = 0; node != nullptr && i < index; ++i) node = node->next;
    return node != nullptr ? node->Text() : "";
}

// --- Connection object ---

RemoteManagerBase::RemoteManagerBase() { m_line[0] = 0; }

RemoteManagerBase::~RemoteManagerBase() {
    // TLS is ended while the socket is still open, then the socket is closed.
    m_connection.EndSsl();
    m_connection.Close();
}

// --- Lines and blocks ---

i32 RemoteManagerBase::ReadLine(CMyStream* stream, char* lineBuffer, bool* whole) {
    i32 r = stream->ReadLine(lineBuffer, true, false, kLineBufferSize);
    if (r == CMyStream::kLineNone) return -1;
    if (r == CMyStream::kLineTooLong) {
        *whole = false;
        return static_cast<i32>(kLineBufferSize - 1);
    }
    *whole = true;
    return r;
}

bool RemoteManagerBase::ReadDotBlock(CMyStream* connection, CMyStream* target, char* lineBuffer) {
    bool lineStart = true;
    for (;;) {
        bool whole = true;
        i32 n = ReadLine(connection, lineBuffer, &whole);
        if (n < 0) return false;
        const char* data = lineBuffer;
        u32 length = static_cast<u32>(n);
        // A leading dot is markup at the start of a line but plain data at the start of a later
        // piece of a long line, hence lineStart. "..a" is stored as ".a"; "." alone ends the
        // block.
        if (lineStart && length != 0 && data[0] == '.') {
            if (length == 1 && whole) return true;
            ++data;
            --length;
        }
        if (!WriteAll(target, data, length)) return false;
        // A piece gets no line end, so the pieces of a long line join up again in target.
        if (whole && !WriteAll(target, "\r\n", 2)) return false;
        lineStart = whole;
    }
}

bool RemoteManagerBase::stream_DotDecoder(CMyStream* connection, CMyStringListT* list, char* lineBuffer) {
    LineListStream adapter(list);
    bool ok = ReadDotBlock(connection, &adapter, lineBuffer);
    // Flush stands first so that it runs after a failed block as well. Lines decoded before a
    // failure stay in the list.
    return adapter.Flush() >= 0 && ok;
}

bool RemoteManagerBase::WriteDotBlock(CMyStream* source, CMyStream* connection, char* lineBuffer) {
    // The fixed dot in front of the line makes a stuffed line one write.
    lineBuffer[0] = '.';
    const u64 pieceSize = kLineBufferSize - 1;  // 8190 characters + zero
    bool lineStart = true;
    for (;;) {
        i32 r = source->ReadLine(lineBuffer + 1, true, false, pieceSize);
        if (r == CMyStream::kLineNone) {
            // A cut line whose rest was only the end of input.
            if (!lineStart && !WriteAll(connection, "\r\n", 2)) return false;
            break;
        }
        const bool cut = r == CMyStream::kLineTooLong;
        const u32 length = cut ? static_cast<u32>(pieceSize - 1) : static_cast<u32>(r);
        // ".x" goes out as "..x", starting at the fixed dot in lineBuffer[0]; other text starts
        // one byte later. A dot that opens a later piece of a cut line is not doubled, matching
        // the decoder.
        const bool stuff = lineStart && length != 0 && lineBuffer[1] == '.';
        if (!WriteAll(connection, stuff ? lineBuffer : lineBuffer + 1, length + (stuff ? 1 : 0))) return false;
        if (!cut && !WriteAll(connection, "\r\n", 2)) return false;
        lineStart = !cut;
    }
    if (!WriteAll(connection, ".\r\n", 3)) return false;
    return connection->FlushWriteBuffer() >= 0;
}

// The string "a\r\n.b" becomes the lines "a" and "..b". A string that ends in LF adds an empty
// line, because the loop runs once more on the empty rest.
bool RemoteManagerBase::WriteDotBlockList(const CMyStringListT& list, CMyStream* connection) {
    for (const CMyStringListT::Node* node = list.head; node != nullptr; node = node->next) {
        const char* text = node->Text();
        for (;;) {
            const char* lf = strchr(text, '\n');
            u32 length = lf != nullptr ? static_cast<u32>(lf - text) : static_cast<u32>(strlen(text));
            u32 sent = length;
            if (sent != 0 && text[sent - 1] == '\r') --sent;
            if (text[0] == '.' && !WriteAll(connection, ".", 1)) return false;
            if (!WriteAll(connection, text, sent) || !WriteAll(connection, "\r\n", 2)) return false;
            if (lf == nullptr) break;
            text = lf + 1;
        }
    }
    if (!WriteAll(connection, ".\r\n", 3)) return false;
    return connection->FlushWriteBuffer() >= 0;
}

bool RemoteManagerBase::CopyBytes(CMyStream* from, CMyStream* to, u64 count) {
    char buffer[16384];
    while (count != 0) {
        u32 want = count < sizeof(buffer) ? static_cast<u32>(count) : static_cast<u32>(sizeof(buffer));
        // Asks for no more than is still due, so the status line that follows the bytes stays in
        // the connection for the next ReadLine. A short read is fine and the loop goes on; a read
        // of 0 bytes ends the copy as failed.
        u32 got = from->Read(buffer, want);
        if (got == 0) return false;
        if (!WriteAll(to, buffer, got)) return false;
        count -= got;
    }
    return true;
}
