#pragma once
// RemoteManagerBase: what the remote-manager server session and client
// share: the connection (TCP that can switch to TLS), the 8192-byte line
// buffer, the request and response records with their line form, and the
// data-block codecs.
//
// Lines and blocks come from the peer: untrusted input. Lines are read at
// most 8191 characters at a time (longer ones arrive in pieces); CR bytes
// are dropped. No codec holds a whole block in memory except the list
// decoder, whose caller asked for a list.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "net/tls/CSslConnection.h"

class CMyStream;

class RemoteManagerBase {
public:
    static constexpr u32 kLineBufferSize = 8192;
    // Serialization size of a sent line: at most 8188 characters + CR LF.
    static constexpr u32 kSendSize = 8189;
    static constexpr u16 kDefaultPort = 15639;

    class CSslConnectionEx : public CSslConnection {
    public:
        CSslConnectionEx() : CSslConnection(CMyStream::kReadBuffer | CMyStream::kWriteBuffer) {}
    };

    class tTools {
    public:
        virtual ~tTools() = default;
        // The record as one line without line end: characters written, 0
        // when there is nothing to send, -1 when it does not fit.
        virtual i32 Serialize(char* buffer, u32 size) = 0;
        virtual void Clear() = 0;
        // Serializes into lineBuffer (kSendSize); -1 fails and sends nothing,
        // 0 sends nothing and succeeds; otherwise clears the record and
        // writes the line with CR LF and writes the write buffer out (the
        // read-ahead stays: a peer may send its next lines at once). True
        // when all of it went out.
        bool Send(CMyStream* stream, char* lineBuffer);
    };

    class tRequest : public CMyStringListT, public tTools {
    public:
        // The command word(s) the dispatcher consumed.
        FString_G text;
        i32 Serialize(char* buffer, u32 size) override;
        void Clear() override;
        // Appends a word (copied); false when the heap fails.
        bool Add(const char* word) { return AddTail(word) != nullptr; }
    };

    class tResponse : public CMyStringListT, public tTools {
    public:
        u32 status = 0;  // 0: nothing pending
        FString_G text;
        i32 Serialize(char* buffer, u32 size) override;
        void Clear() override;
        // Status and text (words kept).
        void Set(u32 code, const char* freeText);
        bool AddWord(const char* word) { return AddTail(word) != nullptr; }
        // Appends a signed number as a decimal word.
        bool AddNumber(i64 value);
        // The client's reading of a received line: the words after the
        // status word (the free text's words included), or -1 when the line
        // holds no word or the status word is not a number from 1 to 999.
        i32 Parse(const char* line, u32 length);
        // The first word, or "" when there is none.
        const char* Word(u32 index) const;
        bool IsSuccess() const { return status >= 200 && status < 300; }
    };

    RemoteManagerBase();
    // Ends TLS and closes the connection.
    virtual ~RemoteManagerBase();
    RemoteManagerBase(const RemoteManagerBase&) = delete;
    RemoteManagerBase& operator=(const RemoteManagerBase&) = delete;

    // One line of the connection into the line buffer (without CR and LF).
    // Returns its length and sets *whole when it ended with LF or the end of
    // input; a piece of a longer line has 8191 characters and *whole false.
    // -1 at the end of input with nothing read.
    static i32 ReadLine(CMyStream* stream, char* lineBuffer, bool* whole);

    // Decodes one dot block from connection into target. False when the
    // input ends before the terminator line or a write to target is short.
    static bool ReadDotBlock(CMyStream* connection, CMyStream* target, char* lineBuffer);
    // Decodes one dot block into list, one string per line (CR before LF
    // dropped).
    static bool stream_DotDecoder(CMyStream* connection, CMyStringListT* list, char* lineBuffer);
    // Sends the rest of source as a dot block, terminator included, flushed.
    static bool WriteDotBlock(CMyStream* source, CMyStream* connection, char* lineBuffer);
    // Sends list as a dot block, one line per string. A string holding LF
    // goes out as several lines (a CR before each LF dropped), so no string
    // can end the block early or smuggle a line of its own.
    static bool WriteDotBlockList(const CMyStringListT& list, CMyStream* connection);
    // Copies exactly count bytes; false when fewer arrived or went out.
    static bool CopyBytes(CMyStream* from, CMyStream* to, u64 count);

    const char* GetUserName() { return m_userName.CStr(); }
    CSslConnectionEx& GetConnection() { return m_connection; }
    // The line buffer (kLineBufferSize bytes) for the data-block codecs.
    char* LineBuffer() { return m_line; }

protected:
    CSslConnectionEx m_connection;
    char m_line[kLineBufferSize];
    FString_G m_userName;
};
