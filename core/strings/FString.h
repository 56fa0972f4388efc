#pragma once
// FString: the growable byte string of the service. It holds any bytes, zero
// bytes included, and counts its length. Its buffer comes from the calling
// thread's string pool (WordPool.h), so the many short strings of a session
// cost no heap lock. FString_G keeps its buffer on the C heap instead, for
// strings that outlive the thread's pool or pass to another thread.
//
// Rules:
// - An FString stays on the thread (more exactly: under the pool) that filled
//   it; it is resized and released only while that pool is installed.
// - Whenever a buffer exists, capacity >= length + 1, so a terminating zero
//   can always be written without growing. Only CStr and the formatted
//   appends write that zero; assignment and appending never do.
// - Every growth goes through SetCapacity (virtual slot 0), so the
//   non-virtual operations serve both kinds. Growth that gets no memory
//   throws FX_NoMem and leaves the string as it was.
// - Positions, lengths and counts are u32; "not found" is kNotFound (-1 as a
//   signed int). The caller keeps positions and ranges inside the content
//   (pos + n <= length) where an operation says so; they are not checked.

#include <cstdarg>

#include "core/errors/FX_Exceptions.h"
#include "core/winport/WinTypes.h"

class FString_G;
class FStringReplacer;

class FString {
public:
    static constexpr u32 kNotFound = 0xFFFFFFFFu;

    // No buffer, length 0, capacity 0; allocates nothing.
    FString() = default;
    // Deep copy (through this kind's own allocation).
    FString(const FString& other);
    // Takes the other's buffer (MoveFrom).
    FString(FString&& other) noexcept;
    FString& operator=(const FString& other);
    FString& operator=(FString&& other) noexcept;

    // Slot 0: resizes the buffer to n bytes from the calling thread's pool,
    // creating the pool when the thread has none. The content up to the old
    // capacity is kept (a length above n - 1 is cut). Buffer and capacity
    // change only when the allocation succeeded; otherwise FX_NoMem is thrown
    // and the string is unchanged. n = 0 releases the buffer.
    virtual void SetCapacity(u32 n);
    // Slots 1 and 2: hands the buffer back to the calling thread's pool (or to
    // the C heap when it lies outside that pool).
    virtual ~FString();
    // Slot 3: releases the buffer; length and capacity become 0.
    virtual void Empty();

    // --- Content access ---
    const u8* Data() const { return m_buf; }
    u8* Data() { return m_buf; }
    u32 Length() const { return m_len; }
    u32 Capacity() const { return m_cap; }
    bool IsEmpty() const { return m_len == 0; }
    // Writes a zero after the content and returns the buffer; without a buffer
    // a constant "". Valid until the next change of the string.
    const char* CStr();

    // --- Assignment and appending (all may throw FX_NoMem) ---
    // Copies len bytes; length = len. A new string gets a buffer even for 0.
    FString& Assign(const void* data, u32 len);
    FString& AssignCStr(const char* text);
    // Null or "": Empty(); else Assign.
    FString& SetCStr(const char* text);
    // An empty source empties this string (Empty()); else Assign of its bytes.
    FString& AssignFString(const FString& src);
    // Appends len bytes (a first buffer even when len is 0).
    FString& AppendBytes(const void* data, u32 len);
    // As AppendBytes, but len 0 does nothing at all.
    FString& Append(const void* data, u32 len);
    // One byte; inline while the buffer has room under the growth rule.
    FString& AppendChar(u8 c) {
        if (m_cap - m_len > 2) {  // m_len + 2 < m_cap: GrowFor would do nothing
            m_buf[m_len++] = c;
            return *this;
        }
        return AppendCharGrowing(c);
    }
    // Releases this string's buffer, takes buffer, length and capacity of
    // other and leaves other without a buffer. Both must be of the same kind
    // (two FString or two FString_G), and other's buffer must belong to the
    // calling thread's pool when they are FString.
    void MoveFrom(FString& other);

    // --- Pieces ---
    // Copies min(n, length - pos) bytes from pos to dest; returns the count.
    u32 CopyOut(void* dest, u32 pos, u32 n) const;
    // A new string holding bytes pos .. pos+n-1 of src.
    static FString SubString(const FString& src, u32 pos, u32 n);
    // As SubString, then removes that range from src (the tail moves down).
    static FString ExtractSubstring(FString& src, u32 pos, u32 n);
    // Removes the first n bytes (n <= length).
    void CutLeft(u32 n);
    // Drops the last n bytes (n <= length); nothing moves.
    void CutRight(u32 n);
    // Removes the byte at pos (pos < length).
    void DeleteAt(u32 pos);

    // --- Comparison ---
    // Byte order over the common length, then the shorter is smaller; -1/0/1.
    int Compare(const void* data, u32 len) const;
    // Compares the ASCII-lower-cased bytes over the common length. At the first
    // pair that differs the raw bytes decide, as signed chars: 1 when the
    // other byte is <= this string's byte, else -1. Past the common length as
    // Compare.
    int CompareNoCase(const void* data, u32 len) const;
    // -1 when pos + len > length; else the byte order of the len bytes at pos
    // against data (-1/0/1).
    int CompareAt(const void* data, u32 len, u32 pos) const;
    // -1 when pos + len > length; 0 when the len bytes at pos equal data
    // without regard to case; else 1 or -1 as in CompareNoCase.
    int CompareNoCaseAt(const void* data, u32 len, u32 pos) const;
    // True when the content equals the zero-terminated text.
    bool Equals(const char* text) const;
    // True when the content from pos to the end matches the pattern: '*'
    // stands for any run of bytes (also none), every other byte matches
    // itself without regard to case. An empty pattern matches only an empty
    // rest. No backtracking beyond the last '*': at most text length x
    // pattern length steps.
    bool MatchPatternNoCase(const void* pattern, u32 patlen, u32 pos) const;

    // --- Search (kNotFound when absent) ---
    // First position >= off holding c.
    u32 FindChar(u32 off, u8 c) const;
    // First position >= pos where the len bytes occur; kNotFound also when
    // len is 0 or fewer than len bytes remain.
    u32 Find(u32 pos, const void* data, u32 len) const;
    u32 FindCharNoCase(u32 pos, u8 c) const;
    u32 FindNoCase(u32 pos, const void* data, u32 len) const;
    // Smallest position >= off holding any byte of the set.
    u32 FindFirstOf(u32 off, const void* set, u32 setlen) const;
    // Last position <= min(index, length - 1) holding c.
    u32 ReverseFindChar(u32 index, u8 c) const;
    // Last start position <= min(index, length - len) of the len bytes;
    // kNotFound also when len is 0 or len > length.
    u32 ReverseFind(u32 index, const void* data, u32 len) const;
    u32 ReverseFindCharNoCase(u32 index, u8 c) const;
    u32 ReverseFindNoCase(u32 index, const void* data, u32 len) const;
    // Number of non-overlapping occurrences, scanning from the start (len > 0);
    // 0 when len > length.
    u32 CountOccurrences(const void* data, u32 len) const;

    // --- Formatted output (the system's printf engine, MyVsnprintf) ---
    // Appends the formatted text and a terminating zero after it; returns the
    // number of bytes appended. Output beyond 65535 bytes is cut.
    u32 AppendFormatV(const char* fmt, va_list args);
    // Length 0 (the buffer is kept), then AppendFormatV.
    u32 Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // AppendFormatV, then, when the thread has a pool, checks the pool block
    // after the buffer: a damaged block stops the process.
    u32 AppendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // --- Numbers ---
    // Signed 32-bit value of the content in base 2..36: digits 0-9, a-z, A-Z;
    // a leading '-' negates; the digits after the first '.' are skipped; any
    // other byte (a second '.', '+', blanks) ends the scan. Wraps on overflow.
    i32 ToInt(u32 base) const;
    // Same reading as ToInt, for callers that name it so (status codes,
    // chunk sizes).
    i32 ToInteger(u32 base) const;
    // As ToInt, unsigned: a leading '-' negates modulo 2^32.
    u32 ToUInt(u32 base) const;

    // --- Small helpers ---
    // Position of the first occurrence of the text; kNotFound when absent or
    // when the text is empty.
    u32 FindCStr(const char* text) const;
    // True when the content begins with the text (byte comparison).
    bool StartsWith(const char* text) const;
    // Index of the first of the count rows whose bytes equal this string;
    // count when none does.
    u32 IndexInTable(const FString_G* table, u32 count) const;
    // Appends the zero-terminated text; returns this string.
    FString& AppendCString(const char* text);
    // When the content holds a blank or "/", encloses it in double quotes.
    void QuoteIfNeeded();

    // --- Replacing (occurrences: non-overlapping, found from the start;
    // the replacement is not searched again). The string is resized at most
    // once; find and replacement may lie inside the string itself. ---
    void ReplaceChar(u8 from, u8 to);
    void ReplaceCharWithString(u8 c, const void* data, u32 len);
    void ReplaceCharWithStringNoCase(u8 c, const void* data, u32 len);
    // flen 0 or no occurrence: nothing changes.
    void Replace(const void* find, u32 flen, const void* repl, u32 rlen);
    void ReplaceNoCase(const void* find, u32 flen, const void* repl, u32 rlen);
    // Every byte that the replacer maps is replaced by its entity's text or
    // removed (FStringReplacer.h).
    void ApplyReplacer(const FStringReplacer& replacer);

    // --- Runs and counts ---
    // Length of the run of c at the start / at the end.
    u32 CountLeading(u8 c) const;
    u32 CountTrailing(u8 c) const;
    u32 CountChar(u8 c) const;
    // CountOccurrences; 0 for len 0.
    u32 CountSubstring(const void* data, u32 len) const;
    // Removes the leading run of c; Trim also the trailing run.
    void TrimLeft(u8 c);
    void Trim(u8 c);

    // --- ASCII case (other bytes never change) ---
    void MakeLower();
    void MakeUpper();
    static FString LowerCopy(const FString& src);
    static FString UpperCopy(const FString& src);

    // --- Encodings, in place ---
    // Standard Base64 with "=" padding and no line breaks; empty stays empty.
    void EncodeBase64();
    // Decodes up to the first "=" or the end. True when no partial bits
    // remain: at "=" the pending bits are zero, at the end the input ended on
    // a group of four. A byte outside the alphabet before that point gives
    // false and an empty string (credentials are never half-decoded).
    bool DecodeBase64();
    // "%" and two hex digits become their byte; "+" becomes a blank except
    // directly after "%" or "%" and one hex digit; everything else stays.
    void UrlDecode();
    // A string that holds no well-formed multi-byte UTF-8 sequence is left
    // as it is (it is taken for Latin-1 already). Otherwise it is read as
    // UTF-8: U+0000-U+00FF become their byte, every other character becomes
    // "?", and each byte that starts no well-formed sequence (overlong forms
    // included) becomes "?": nothing is ever folded into ASCII.
    void Utf8ToLatin1();
    // Every byte 80-FF becomes its two-byte UTF-8 form; grows once.
    void Latin1ToUtf8();

    // --- Numbers and hashing ---
    // Writes value in base 2..36 (digits 0-9, a-z) at offset and ends the
    // length after the digits. Grows first when offset + 33 >= capacity.
    void PutNumber(u32 value, u32 base, u32 offset);
    // h = rotl(h, 1) ^ next 4 bytes (little-endian) while 4 remain, else ^
    // the next byte sign-extended; 0 for an empty string.
    u32 Hash() const;

    // --- Dotted IPv4 (host order: first number in the top byte) ---
    // Four decimal numbers of at most 255 separated by "." from pos; the
    // fourth ends at the first non-digit. Returns the characters used, 0 on
    // error (address then unchanged).
    u32 ParseIPv4At(u32& address, u32 pos) const;
    // An address, optionally "/" and a dotted mask or a prefix length of one
    // or two digits (0-32). Mask all ones without "/". Returns the
    // characters used ("/" and mask included), 0 on error (outputs then
    // unchanged).
    u32 ParseIPv4MaskAt(u32& address, u32& mask, u32 pos) const;

    // --- Paths and dumps ---
    // On a path: flag 1 turns every "\\" into "/"; with flags 1 alone one
    // trailing "/" is then removed, with flags 3 a "/" is appended unless the
    // text already ends in one (an empty text becomes "/").
    void NormalizeSlashes(u32 flags);
    // A new string with one 67-byte line for every 16 bytes: 16 groups of two
    // upper-case hex digits and a blank, one blank, the 16 bytes as
    // characters (bytes below 32 and from 128 up as "."), CR LF. The last
    // line is padded with blanks in both columns. Empty input: empty string.
    static FString HexDump(const void* data, u32 length);

    // Process-wide counts of first allocations and of reallocations made by
    // FString::SetCapacity ("strallocs" and "strreallocs" of the statistics).
    static u64 AllocCount();
    static u64 ReallocCount();

private:
    friend FString ConcatStrings(const FString& a, const FString& b);
    friend FString ConcatStringCStr(const FString& a, const char* text);
    friend FString ConcatCStrString(const char* text, const FString& b);
    friend FString ConcatStringChar(const FString& a, u8 c);
    // A new string of a and b with exactly the growth-rule capacity.
    static FString Join(const void* a, u32 alen, const void* b, u32 blen);
    // Replaces every occurrence of (find, flen) by (repl, rlen); flen > 0.
    void ReplaceAll(const void* find, u32 flen, const void* repl, u32 rlen, bool noCase);
    // Changes A-Z (lower) or a-z (upper) in place.
    void ChangeCase(bool lower);

protected:
    // AppendChar when the buffer must grow first.
    FString& AppendCharGrowing(u8 c);
    // The growth rule: when the length is about to become (at most) newLen and
    // newLen + 1 >= capacity, calls SetCapacity with newLen + 16 rounded down
    // to a multiple of 16; above 4 KiB the capacity grows by at least half.
    // Throws FX_NoMem when the size does not fit in 32 bits.
    void GrowFor(u64 newLen);

    u8* m_buf = nullptr;  // null until the first growth; owned
    u32 m_len = 0;        // bytes held
    u32 m_cap = 0;        // size of m_buf; 0 when there is none
};

// FString with its buffer on the C heap (realloc / free). It may be handed
// between threads like any owned object.
class FString_G : public FString {
public:
    FString_G() = default;
    FString_G(const FString& other);
    FString_G(const FString_G& other);
    FString_G(FString_G&& other) noexcept;
    FString_G& operator=(const FString_G& other);
    FString_G& operator=(FString_G&& other) noexcept;

    // Resizes with realloc. Buffer and capacity change only on success;
    // otherwise FX_NoMem is thrown and the string is unchanged.
    void SetCapacity(u32 n) override;
    // Frees the buffer with free.
    ~FString_G() override;
    // Length becomes 0; the buffer is kept.
    void Empty() override;
};

// New strings made of two parts, each with one allocation of exactly the
// growth-rule capacity for its final length and a zero after the content.
FString ConcatStrings(const FString& a, const FString& b);
FString ConcatStringCStr(const FString& a, const char* text);
FString ConcatCStrString(const char* text, const FString& b);
FString ConcatStringChar(const FString& a, u8 c);
// With the decimal text of a number.
FString ConcatStringNumber(const FString& a, u32 n);
FString ConcatNumberString(u32 n, const FString& b);
FString ConcatStringU64(const FString& a, u64 n);
