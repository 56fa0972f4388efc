#pragma once
// The printf-style formatting engine behind every formatted text of the
// system: strings, streams, log lines, file names. One engine, instantiated
// for narrow (char) and wide (wchar_t) text, writing to a caller's buffer, a
// CSeqWrite sink or a growing heap text.
//
// Departures from the C standard: "I", "I32", "I64" and "w" length prefixes;
// "l", "I32" and "ll" all read 64-bit integers; %S/%C take text of the other
// width; %p prints 16 hex digits without "0x", %P prints "0x" and the digits;
// %g keeps trailing zeros (as "%#g" does, but without a bare point);
// infinity and NaN print as "Inf" and "NaN"; positional arguments are not
// supported and an unknown conversion character prints itself.

#include <cstdarg>
#include <cstddef>

#include "core/text/SeqIo.h"
#include "core/winport/WinTypes.h"

// Formatting state of one call; lives on the caller's stack. The entry points
// below prepare it; Format runs the engine. Heap chunks of the growing mode
// are freed by the destructor, so they are released on every exit path.
template <class T>
class CMyPrintfT {
public:
    static constexpr u32 kModeSeqWrite = 0;
    static constexpr u32 kModeBuffer = 1;
    static constexpr u32 kModeHeap = 3;
    // Strings of the other character width are UTF-8 (narrow side).
    static constexpr u32 kOptionUtf8 = 0x8000;

    static constexpr u32 kInlineChars = 1024 / sizeof(T);
    static constexpr u32 kChunkChars = 4088 / sizeof(T);

    // One 4096-byte heap block of the growing mode: text, then the link.
    struct Chunk {
        T text[kChunkChars];
        Chunk* next;
    };

    CMyPrintfT() {}
    ~CMyPrintfT();
    CMyPrintfT(const CMyPrintfT&) = delete;
    CMyPrintfT& operator=(const CMyPrintfT&) = delete;

    // Prepares the bounded-buffer mode: at most size - 1 characters and a zero.
    // size must be at least 1.
    void InitBuffer(T* buffer, size_t size, u32 opts);
    // Prepares the writer mode: output goes to writer in 1024-byte blocks.
    void InitWriter(CSeqWrite* writer);
    // Prepares the growing heap mode.
    void InitHeap();

    // Formats fmt with args into the prepared sink. Returns the characters
    // delivered (writer mode: the bytes the writer reported in all). The
    // bounded-buffer mode ends the buffer with a zero.
    u64 Format(const T* fmt, va_list args);

    // Growing mode: copies the count characters produced (Format's result)
    // into dst in their order. Appends no terminator.
    void CopyHeapText(T* dst, u64 count) const;

    // Members, in order. mode: one of the kMode values. flushed: characters
    // (writer mode: bytes reported) handed on before the current block.
    u32 mode = kModeBuffer;
    u64 flushed = 0;
    T* cursor = nullptr;
    T* blockStart = nullptr;
    T* blockEnd = nullptr;
    T inlineBlock[kInlineChars];
    CSeqWrite* writer = nullptr;
    Chunk* chunks = nullptr;
    u32 options = 0;

private:
    struct Spec;

    bool NextBlock();
    void Put(T c);
    void PutText(const T* text, size_t n);
    void PutAscii(const char* text, size_t n);
    void PutRepeat(T c, u64 n);
    void PutField(const Spec& spec, char sign, const char* prefix, u64 length, bool zeroPad);
    void PutFieldEnd(const Spec& spec, char sign, const char* prefix, u64 length);
    void FormatInteger(Spec& spec, T conv);
    void FormatFloat(Spec& spec, T conv);
    void FormatChar(Spec& spec, bool wide);
    void FormatString(Spec& spec, bool wide);
    void PutPadded(const Spec& spec, const T* text, size_t n);

    Chunk* m_tail = nullptr;
    bool m_stopped = false;
    va_list m_args;
};

extern template class CMyPrintfT<char>;
extern template class CMyPrintfT<wchar_t>;

// Bounded buffer: stores at most size - 1 characters and a zero; returns the
// characters stored (size - 1 means the output may have been cut). A null
// buffer or size 0 stores nothing and returns 0.
int MyVsnprintf(char* buffer, size_t size, const char* fmt, va_list args);
int MySnprintf(char* buffer, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int _snprintf(char* buffer, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// As MyVsnprintf, with wide string arguments written as UTF-8.
int MyVsnprintfUtf8(char* buffer, size_t size, const char* fmt, va_list args);
// Writes through writer in 1024-byte blocks; a block the writer takes only
// in part ends the output. Returns the sum of the writer's counts.
u64 MyVprintfSeqWrite(CSeqWrite* writer, const char* fmt, va_list args);
// Appends to the malloc text *text holding length characters (*text may be
// null); the text is enlarged with realloc and ends with a zero. Returns the
// characters appended; 0 when enlarging fails, leaving *text as it was.
u64 MyVasprintfAppend(char** text, size_t length, const char* fmt, va_list args);

// Wide forms: sizes, lengths and results count wide characters.
int MyVsnwprintf(wchar_t* buffer, size_t size, const wchar_t* fmt, va_list args);
int MySnwprintf(wchar_t* buffer, size_t size, const wchar_t* fmt, ...);
// Returns the writer's byte counts divided by sizeof(wchar_t).
u64 MyVwprintfSeqWrite(CSeqWrite* writer, const wchar_t* fmt, va_list args);
u64 MyVaswprintfAppend(wchar_t** text, size_t length, const wchar_t* fmt, va_list args);

// Prints "hh:mm:ss.mmm [TTTT] tag: message" and a line feed to standard
// output (the tag part only when tag is not empty); the message is cut at
// 1999 characters.
void DebugTracePrintf(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
