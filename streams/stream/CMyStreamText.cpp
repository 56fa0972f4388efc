// The byte-wise readers of CMyStream: text lines, zero-terminated strings,
// skipping past markers, and whole-content reads into heap texts.

#include <cstdlib>
#include <cstring>

#include "core/containers/HeapCString.h"
#include "core/text/TextCopy.h"
#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kMaxSkipPattern = 4096;
constexpr u32 kReadAllLimit = 0xFFFFFFF0u;  // leaves room for the zero in a u32 count
constexpr u32 kLineAllocBuffer = 65536;

// Case folding of stream bytes for SkipPastText: a-z to A-Z and the Latin-1
// lower-case range 0xE0-0xFF onto 0xC0-0xDF.
inline u8 FoldByte(u8 c) { return (c >= 'a' && c <= 'z') || c >= 0xE0 ? c - 0x20 : c; }

template <class T>
void ReleaseHeapText(T** buffer, const T* shared) {
    if (*buffer != nullptr && *buffer != shared) free(*buffer);
}

}  // namespace

int CMyStream::ReadByte() {
    if (m_read != nullptr) {
        if (m_read == m_write && m_read->dirty) FlushWriteBuffer();
        if (m_read->position == m_read->fill && !RefillRead()) return -1;
        return m_read->Data()[m_read->position++];
    }
    u8 c;
    return RawRead(&c, 1) == 1 ? c : -1;
}

void CMyStream::UnreadByte() {
    // The byte came from the buffer just now, so it is still there.
    if (m_read != nullptr) m_read->position--;
    else RawSeek(-1, nullptr, 1);
}

int CMyStream::PeekByte() {
    if (m_read == nullptr) return -1;
    if (m_read->position == m_read->fill && !RefillRead()) return -1;
    return m_read->Data()[m_read->position];
}

i32 CMyStream::ReadLine(char* text, bool noJoin, bool, u64 size) {
    if (text == nullptr || size == 0) return kLineNone;
    const u64 limit = size - 1 < 0x7FFFFFFFu ? size - 1 : 0x7FFFFFFFu;
    u64 stored = 0;
    for (;;) {
        int c = ReadByte();
        if (c < 0) break;
        if (c == '\r') continue;
        if (c == '\n') {
            if (!noJoin && m_read != nullptr) {
                int next = PeekByte();
                if (next == ' ' || next == '\t') {
                    // A folded line: the blank is stored next, if it fits.
                    if (stored < limit) continue;
                    text[stored] = 0;
                    return kLineTooLong;
                }
            }
            text[stored] = 0;
            return static_cast<i32>(stored);
        }
        if (stored == limit) {
            // Only now is the line known to be longer than the buffer; the
            // byte stays for the next call and the caller is told.
            UnreadByte();
            text[stored] = 0;
            return kLineTooLong;
        }
        text[stored++] = static_cast<char>(c);
    }
    text[stored] = 0;
    return stored == 0 ? kLineNone : static_cast<i32>(stored);
}

bool CMyStream::ReadCString(char* dst, u32 size) {
    u32 i = 0;
    for (;;) {
        int c = ReadByte();
        if (c < 0 || i >= size) return false;
        dst[i++] = static_cast<char>(c);
        if (c == 0) return true;
    }
}

// Knuth-Morris-Pratt search over the byte-wise reader: after a mismatch the
// match goes on from the longest prefix of the pattern that ends at the
// current byte, so "<<BODY>" is found in "<<<BODY>" and no byte is read twice.
bool CMyStream::SkipPast(const u8* pattern, u32 length, bool fold) {
    if (length == 0) return true;
    u32 local[64];
    u32* border = length <= 64 ? local : static_cast<u32*>(malloc(sizeof(u32) * length));
    if (border == nullptr) return false;
    border[0] = 0;
    for (u32 i = 1, k = 0; i < length; i++) {
        while (k > 0 && pattern[i] != pattern[k]) k = border[k - 1];
        if (pattern[i] == pattern[k]) k++;
        border[i] = k;
    }
    bool found = false;
    u32 matched = 0;
    for (;;) {
        int c = ReadByte();
        if (c < 0) break;
        u8 b = fold ? FoldByte(static_cast<u8>(c)) : static_cast<u8>(c);
        while (matched > 0 && b != pattern[matched]) matched = border[matched - 1];
        if (b == pattern[matched]) matched++;
        if (matched == length) {
            found = true;
            break;
        }
    }
    if (border != local) free(border);
    return found;
}

bool CMyStream::SkipPastText(const char* text) {
    if (text == nullptr) return false;
    size_t length = strlen(text);
    if (length > 0xFFFFFFFFu) return false;
    u8 local[64] = {};
    u8* folded = length <= sizeof local ? local : static_cast<u8*>(malloc(length));
    if (folded == nullptr) return false;
    for (size_t i = 0; i < length; i++) {
        u8 c = static_cast<u8>(text[i]);
        folded[i] = (c >= 'a' && c <= 'z') ? c - 0x20 : c;
    }
    bool found = SkipPast(folded, static_cast<u32>(length), true);
    if (folded != local) free(folded);
    return found;
}

bool CMyStream::SkipPastBytes(const void* pattern, u32 length) {
    if (length > kMaxSkipPattern || (pattern == nullptr && length > 0)) return false;
    return SkipPast(static_cast<const u8*>(pattern), length, false);
}

i32 CMyStream::ReadLineAlloc(CMyStreamLineBuffer* line, u64 maximum, u64 step) {
    if (m_read == nullptr) SetBuffering(m_flags | kReadBuffer, kLineAllocBuffer, kLineAllocBuffer);
    if (m_read == nullptr) return kLineNoMemory;
    if (maximum == 0) maximum = 1;  // room for the zero alone
    if (step == 0) step = maximum;

    auto dropBuffer = [line]() {
        free(line->data);
        line->data = nullptr;
        line->length = 0;
        line->capacity = 0;
    };
    // Grows the heap block to at least need bytes; the capacity doubles (up
    // to the maximum) so a long line costs no quadratic copying.
    auto reserve = [&](u64 need) {
        if (line->data != nullptr && line->capacity >= need) return true;
        u64 cap = line->capacity * 2;
        if (cap < need) cap = need;
        if (cap > maximum) cap = maximum;
        char* p = static_cast<char*>(realloc(line->data, cap));
        if (p == nullptr) return false;
        line->data = p;
        line->capacity = cap;
        return true;
    };

    u64 limit = step < maximum ? step : maximum;
    if (!reserve(limit)) {
        dropBuffer();
        return kLineNoMemory;
    }
    u64 stored = 0;
    i32 result = kLineLast;
    for (;;) {
        int c = ReadByte();
        if (c < 0) break;
        if (c == '\r') continue;
        if (c == '\n') {
            result = kLineEnd;
            break;
        }
        if (stored + 1 >= limit) {  // no room for this byte and the zero
            if (limit >= maximum) {
                UnreadByte();
                result = kLineTooLong;
                break;
            }
            limit = maximum - limit > step ? limit + step : maximum;
            if (!reserve(limit)) {
                dropBuffer();
                return kLineNoMemory;
            }
        }
        line->data[stored++] = static_cast<char>(c);
    }
    if (result == kLineLast && stored == 0) {
        dropBuffer();
        return kLineNone;
    }
    line->data[stored] = 0;
    line->length = stored + 1;
    return result;
}

u32 CMyStream::ReadAll(char** buffer) {
    u64 size = GetSize();
    if (size == kSeekFailed || size > kReadAllLimit || Seek(0, 0) == kSeekFailed) {
        ReleaseHeapText(buffer, g_SharedEmptyString);
        *buffer = g_SharedEmptyString;
        return 0;
    }
    ReleaseHeapText(buffer, g_SharedEmptyString);
    char* text = static_cast<char*>(malloc(((size + 1) | 15) + 1));
    if (text == nullptr) {
        *buffer = g_SharedEmptyString;
        return 0;
    }
    // Read until the end: one Read may stop short at a buffer boundary.
    u32 got = ReadFully(text, static_cast<u32>(size));
    text[got] = 0;
    *buffer = text;
    return got;
}

u32 CMyStream::ReadAllWide(wchar_t** buffer) {
    u64 size = GetSize();
    if (size == kSeekFailed || size > kReadAllLimit || Seek(0, 0) == kSeekFailed) {
        ReleaseHeapText(buffer, g_EmptyWideString);
        *buffer = const_cast<wchar_t*>(g_EmptyWideString);
        return 0;
    }
    ReleaseHeapText(buffer, g_EmptyWideString);
    u64 chars = size / sizeof(wchar_t);
    wchar_t* text = static_cast<wchar_t*>(malloc((((chars + 1) | 15) + 1) * sizeof(wchar_t)));
    if (text == nullptr) {
        *buffer = const_cast<wchar_t*>(g_EmptyWideString);
        return 0;
    }
    u32 got = ReadFully(text, static_cast<u32>(chars * sizeof(wchar_t))) / sizeof(wchar_t);
    text[got] = 0;
    *buffer = text;
    return got;
}
