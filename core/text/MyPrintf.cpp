/*
 * Formats printf-style text, in char or wchar_t, into a fixed buffer, a CSeqWrite writer or a
 * chain of heap blocks. An Init method picks the target and must run before Format. Format copies
 * plain text, parses each conversion into a Spec and passes it to a helper, which fetches its
 * argument from the shared m_args. Output goes through Put and PutText into the current block;
 * when that is full, NextBlock flushes it, adds another or stops. Once m_stopped is set, Format
 * ends early and returns the amount taken so far.
 */
#include "core/text/MyPrintf.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "core/text/Charset.h"
#include "core/text/PrintfFloat.h"
#include "core/winport/ThreadClock.h"

namespace {

// Bits of Spec::flags. Format starts that word from the call's options, so an option bit must not
// coincide with one of these values.
enum : u32 {
    kLeft = 1,
    kPlus = 2,
    kSpace = 4,
    kAlt = 8,
    kZero = 16,
};

// Widths and precisions above this are clamped; no sink could take more.
constexpr int kMaxWidth = 0x3FFFFFFF;

// Frees a temporary area on every exit, also when a writer throws.
struct FreeOnExit {
    // May be null, which free accepts. FormatString starts its copy areas that way and fills them
    // only when a precision is given.
    void* p;
    ~FreeOnExit() { free(p); }
};

// Does not read s[max], so "%.3s" works on an array of three characters without an ending zero.
template <class T>
size_t TextLength(const T* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != 0) n++;
    return n;
}

}  // namespace

// One parsed conversion.
template <class T>
struct CMyPrintfT<T>::Spec {
    u32 flags = 0;
    int width = 0;
    int precision = -1;   // -1: none
    int size = 0;         // 0: 32-bit, 1: short, 2: 64-bit
    // Set by h, and wideSel by l or w. Both matter only to c, C, s and S, and wideSel wins when
    // both are set.
    bool narrowSel = false;
    bool wideSel = false;
    bool longDouble = false;
};

// Only the heap mode builds this chain. The link is read before its block is freed; a caller's
// buffer or writer is left alone.
template <class T>
CMyPrintfT<T>::~CMyPrintfT() {
    while (chunks != nullptr) {
        Chunk* next = chunks->next;
        free(chunks);
        chunks = next;
    }
}

// The size must be at least 1, which BoundedFormat checks. One place is kept behind blockEnd for
// the ending zero, so a size of 8 takes 7 characters.
template <class T>
void CMyPrintfT<T>::InitBuffer(T* buffer, size_t size, u32 opts) {
    mode = kModeBuffer;
    // Results are int: a buffer larger than that is used only in part.
    if (size > static_cast<size_t>(INT_MAX) + 1) size = static_cast<size_t>(INT_MAX) + 1;
    blockStart = cursor = buffer;
    blockEnd = buffer + size - 1;
    options = opts;
}

// Text gathers in the inline block and reaches the writer when that block is full or when Format
// ends, so the writer must live until Format returns.
template <class T>
void CMyPrintfT<T>::InitWriter(CSeqWrite* w) {
    mode = kModeSeqWrite;
    writer = w;
    blockStart = cursor = inlineBlock;
    blockEnd = inlineBlock + kInlineChars;
}

// The text starts in the inline block, and NextBlock allocates a chunk only once that is full.
template <class T>
void CMyPrintfT<T>::InitHeap() {
    mode = kModeHeap;
    blockStart = cursor = inlineBlock;
    blockEnd = inlineBlock + kInlineChars;
}

// Called when the current block is full and another character is due.
template <class T>
bool CMyPrintfT<T>::NextBlock() {
    if (m_stopped) return false;
    switch (mode) {
    case kModeSeqWrite: {
        // The writer counts bytes, so flushed is in bytes in this mode but in characters in the
        // heap mode.
        u32 bytes = static_cast<u32>((cursor - blockStart) * sizeof(T));
        u32 done = writer->Write(blockStart, bytes);
        flushed += done;
        if (done != bytes) {
            // The cursor stays at the block end, so nothing more is taken.
            m_stopped = true;
            return false;
        }
        cursor = blockStart;
        return true;
    }
    case kModeHeap: {
        Chunk* c = static_cast<Chunk*>(malloc(sizeof(Chunk)));
        if (c == nullptr) {
            m_stopped = true;
            return false;
        }
        c->next = nullptr;
        // New chunks go to the tail because CopyHeapText reads the chain in text order. The block
        // left behind is full, since Put and PutText call this only with the cursor at blockEnd.
        if (m_tail != nullptr)
            m_tail->next = c;
        else
            chunks = c;
        m_tail = c;
        flushed += cursor - blockStart;
        blockStart = cursor = c->text;
        blockEnd = c->text + kChunkChars;
        return true;
    }
    default:
        // A fixed buffer cannot grow, so the rest is dropped. Format's result then counts the
        // characters stored, not the length the whole text would have had.
        m_stopped = true;
        return false;
    }
}

template <class T>
void CMyPrintfT<T>::Put(T c) {
    if (cursor == blockEnd && !NextBlock()) return;
    *cursor++ = c;
}

// A text may span blocks: with 5 places left, a text of 12 gives 5 characters, and the other 7
// follow after NextBlock.
template <class T>
void CMyPrintfT<T>::PutText(const T* text, size_t n) {
    while (n > 0) {
        if (cursor == blockEnd && !NextBlock()) return;
        size_t room = blockEnd - cursor;
        size_t take = n < room ? n : room;
        memcpy(cursor, text, take * sizeof(T));
        cursor += take;
        text += take;
        n -= take;
    }
}

template <class T>
void CMyPrintfT<T>::PutAscii(const char* text, size_t n) {
    if constexpr (sizeof(T) == 1) {
        PutText(reinterpret_cast<const T*>(text), n);
    } else {
        for (size_t i = 0; i < n && !m_stopped; i++) Put(static_cast<T>(static_cast<unsigned char>(text[i])));
    }
}

template <class T>
void CMyPrintfT<T>::PutRepeat(T c, u64 n) {
    // Padding goes out in runs of 16 from a constant text.
    T run[16];
    for (T& r : run) r = c;
    // Without the m_stopped test, a width of 0x3FFFFFFF on a full buffer would take about 67
    // million rounds.
    while (n > 0 && !m_stopped) {
        size_t take = n < 16 ? static_cast<size_t>(n) : 16;
        PutText(run, take);
        n -= take;
    }
}

// Writes the parts of a field in front of its text: blanks, sign, prefix and
// zeros. length is the text's length, already raised to the precision.
template <class T>
void CMyPrintfT<T>::PutField(const Spec& spec, char sign, const char* prefix, u64 length, bool zeroPad) {
    // This is the field's size before padding. "%08d" with -42 has 2 digits and a sign, so real is
    // 3 and pad is 5; the sign goes out before the zeros and the result is "-0000042".
    u64 real = length + (sign != 0 ? 1 : 0) + (prefix != nullptr ? strlen(prefix) : 0);
    u64 pad = static_cast<u64>(spec.width) > real ? spec.width - real : 0;
    bool left = (spec.flags & kLeft) != 0;
    // Left alignment beats the zero flag, because zeros behind a number would change its value.
    bool zeros = zeroPad && (spec.flags & kZero) != 0 && !left;
    if (!left && !zeros) PutRepeat(' ', pad);
    if (sign != 0) Put(static_cast<T>(sign));
    if (prefix != nullptr) PutAscii(prefix, strlen(prefix));
    if (zeros) PutRepeat('0', pad);
}

// Writes the blanks behind a left-aligned field. The padding is worked out afresh, so sign, prefix
// and length must be the same as in the PutField call before the text.
template <class T>
void CMyPrintfT<T>::PutFieldEnd(const Spec& spec, char sign, const char* prefix, u64 length) {
    if ((spec.flags & kLeft) == 0) return;
    u64 real = length + (sign != 0 ? 1 : 0) + (prefix != nullptr ? strlen(prefix) : 0);
    if (static_cast<u64>(spec.width) > real) PutRepeat(' ', spec.width - real);
}

template <class T>
void CMyPrintfT<T>::PutPadded(const Spec& spec, const T* text, size_t n) {
    PutField(spec, 0, nullptr, n, true);
    PutText(text, n);
    PutFieldEnd(spec, 0, nullptr, n);
}

// Fetches the argument, splits it into sign and magnitude and builds the digits from the right.
// The size fetched must match what the caller passed, or later conversions read the wrong
// arguments.
template <class T>
void CMyPrintfT<T>::FormatInteger(Spec& spec, T conv) {
    bool isSigned = conv == 'd' || conv == 'i' || conv == 'D';
    if (conv == 'D' || conv == 'O' || conv == 'U') spec.size = 2;
    u64 magnitude;
    char sign = 0;
    if (conv == 'p' || conv == 'P') {
        magnitude = reinterpret_cast<uintptr_t>(va_arg(m_args, void*));
    } else if (isSigned) {
        i64 v;
        if (spec.size == 2)
            v = va_arg(m_args, long long);
        else if (spec.size == 1)
            v = static_cast<short>(va_arg(m_args, int));
        else
            v = va_arg(m_args, int);
        // Negating as u64 also covers the smallest i64, whose magnitude 2^63 does not fit in an
        // i64.
        magnitude = v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v);
        if (v < 0)
            sign = '-';
        else if (spec.flags & kPlus)
            sign = '+';
        else if (spec.flags & kSpace)
            sign = ' ';
    } else {
        if (spec.size == 2)
            magnitude = va_arg(m_args, unsigned long long);
        else if (spec.size == 1)
            magnitude = static_cast<unsigned short>(va_arg(m_args, unsigned int));
        else
            magnitude = va_arg(m_args, unsigned int);
    }

    unsigned base = 10;
    const char* digitSet = "0123456789abcdef";
    const char* prefix = nullptr;
    switch (conv) {
    case 'o':
    case 'O':
        base = 8;
        break;
    case 'X':
        digitSet = "0123456789ABCDEF";
        [[fallthrough]];
    case 'x':
        base = 16;
        if ((spec.flags & kAlt) && magnitude != 0) prefix = conv == 'X' ? "0X" : "0x";
        break;
    case 'p':
        base = 16;
        // A plain "%p" shows 16 hex digits with leading zeros; a given width or precision switches
        // this off. "%P" writes "0x" and does not fill up to 16.
        if (spec.width == 0 && spec.precision < 0) spec.precision = 16;
        break;
    case 'P':
        base = 16;
        prefix = "0x";
        break;
    default:
        break;
    }

    // The longest case is 22 octal digits for 64 bits plus the zero that the alternate form adds.
    char digits[32];
    char* end = digits + sizeof(digits);
    char* p = end;
    // A zero with precision 0 has no digits, so "%.0d" with 0 gives an empty text.
    if (!(magnitude == 0 && spec.precision == 0)) {
        do {
            *--p = digitSet[magnitude % base];
            magnitude /= base;
        } while (magnitude != 0);
    }
    u64 len = end - p;
    // The alternate octal form starts with a zero: 8 becomes "10" and then "010". With "%#.3o" the
    // precision already supplies that zero, so none is added.
    if (base == 8 && (spec.flags & kAlt) && len > 0 && *p != '0' && static_cast<u64>(spec.precision < 0 ? 0 : spec.precision) <= len) {
        *--p = '0';
        len++;
    }
    u64 total = spec.precision > 0 && static_cast<u64>(spec.precision) > len ? spec.precision : len;
    // A precision turns the zero flag off. "%08.5d" with -42 has a total of 5 and a sign, which
    // leaves two blanks: "  -00042".
    bool zeroPad = spec.precision < 0;
    PutField(spec, sign, prefix, total, zeroPad);
    PutRepeat('0', total - len);
    PutAscii(p, len);
    PutFieldEnd(spec, sign, prefix, total);
}

template <class T>
void CMyPrintfT<T>::FormatFloat(Spec& spec, T conv) {
    double v = spec.longDouble ? static_cast<double>(va_arg(m_args, long double)) : va_arg(m_args, double);
    char flagSign = (spec.flags & kPlus) ? '+' : (spec.flags & kSpace) ? ' ' : 0;
    if (std::isnan(v) || std::isinf(v)) {
        char sign = std::isinf(v) && v < 0 ? '-' : flagSign;
        const char* text = std::isnan(v) ? "NaN" : "Inf";
        PutField(spec, sign, nullptr, 3, true);
        PutAscii(text, 3);
        PutFieldEnd(spec, sign, nullptr, 3);
        return;
    }
    // The sign is kept apart and the builders get the absolute value, so that PutField can place
    // zeros between sign and digits.
    char sign = v < 0 ? '-' : flagSign;
    bool alt = (spec.flags & kAlt) != 0;
    int precision = spec.precision < 0 ? 6 : spec.precision;
    FloatText text;
    bool upper = conv == 'E' || conv == 'G';
    if (conv == 'f') {
        BuildFixedText(&text, std::fabs(v), precision, alt);
    } else if (conv == 'e' || conv == 'E') {
        BuildExpText(&text, std::fabs(v), precision, alt, upper);
    } else {
        // In the general form a precision of 0 counts as 1, since it needs at least one
        // significant digit.
        BuildGeneralText(&text, std::fabs(v), precision == 0 ? 1 : precision, alt, upper);
    }
    u64 length = FloatTextLength(text);
    PutField(spec, sign, nullptr, length, true);
    for (int i = 0; i < text.partCount && !m_stopped; i++) {
        const FloatText::Part& part = text.parts[i];
        // A part without text stands for a run of zeros, which are produced while writing and not
        // stored.
        if (part.text != nullptr)
            PutAscii(part.text, part.length);
        else
            PutRepeat('0', part.length);
    }
    PutFieldEnd(spec, sign, nullptr, length);
}

// The wide parameter tells how the caller passed the character; it is converted when the output
// type T differs.
template <class T>
void CMyPrintfT<T>::FormatChar(Spec& spec, bool wide) {
    T c;
    if (wide) {
        wchar_t wc = static_cast<wchar_t>(va_arg(m_args, wint_t));
        if constexpr (sizeof(T) == sizeof(wchar_t)) {
            c = wc;
        } else {
            // Exactly one byte: the first of the character's multibyte form.
            wchar_t in[2] = {wc, 0};
            char out[2] = {0, 0};
            WcsToMbs(out, in, sizeof(out));
            c = out[0];
        }
    } else {
        char b = static_cast<char>(va_arg(m_args, int));
        if constexpr (sizeof(T) == 1) {
            c = b;
        } else {
            char in[2] = {b, 0};
            wchar_t out[2] = {0, 0};
            MbsToWcs(out, in, 2);
            c = out[0];
        }
    }
    // Written by count and not as a terminated text, so a character 0 goes out as well.
    PutPadded(spec, &c, 1);
}

// The wide parameter describes the argument. A text already in the output's type is written
// straight from the caller's memory. Any other is converted into a heap area first, because
// PutPadded needs the final length before it writes the left padding. When an area cannot be
// allocated, m_stopped ends the whole output.
template <class T>
void CMyPrintfT<T>::FormatString(Spec& spec, bool wide) {
    const void* arg = va_arg(m_args, const void*);
    if (arg == nullptr) {
        // Written in full: the precision does not cut this text, but the width still applies.
        static const T kNull[] = {'(', 'n', 'u', 'l', 'l', ')'};
        PutPadded(spec, kNull, 6);
        return;
    }
    size_t max = spec.precision < 0 ? SIZE_MAX : static_cast<size_t>(spec.precision);
    bool own = wide == (sizeof(T) == sizeof(wchar_t));
    if (own) {
        const T* s = static_cast<const T*>(arg);
        PutPadded(spec, s, TextLength(s, max));
        return;
    }
    bool utf8 = (spec.flags & kOptionUtf8) != 0;
    if constexpr (sizeof(T) == 1) {
        const wchar_t* ws = static_cast<const wchar_t*>(arg);
        if (utf8) {
            size_t n = WcsUtf8Length(ws);
            FreeOnExit area{malloc(n + 1)};
            if (area.p == nullptr) {
                m_stopped = true;
                return;
            }
            WcsToUtf8(static_cast<char*>(area.p), ws);
            PutPadded(spec, static_cast<const T*>(area.p), n);
            return;
        }
        FreeOnExit copy{nullptr};
        if (spec.precision >= 0) {
            // Only the first characters may be read: copy them with an end.
            size_t n = TextLength(ws, max);
            copy.p = malloc((n + 1) * sizeof(wchar_t));
            if (copy.p == nullptr) {
                m_stopped = true;
                return;
            }
            memcpy(copy.p, ws, n * sizeof(wchar_t));
            static_cast<wchar_t*>(copy.p)[n] = 0;
            ws = static_cast<const wchar_t*>(copy.p);
        }
        // With a precision the area gets one byte for each character kept, so the precision limits
        // the bytes written too. Without one, WcsToMbs with a null target gives the size.
        size_t bytes = spec.precision >= 0 ? TextLength(ws, SIZE_MAX) : WcsToMbs(nullptr, ws, 0);
        FreeOnExit area{malloc(bytes + 1)};
        if (area.p == nullptr) {
            m_stopped = true;
            return;
        }
        size_t n = WcsToMbs(static_cast<char*>(area.p), ws, bytes + 1);
        PutPadded(spec, static_cast<const T*>(area.p), n);
    } else {
        const char* s = static_cast<const char*>(arg);
        if (utf8) {
            size_t n = Utf8CharCount(s);
            FreeOnExit area{malloc((n + 1) * sizeof(wchar_t))};
            if (area.p == nullptr) {
                m_stopped = true;
                return;
            }
            Utf8ToWcs(static_cast<wchar_t*>(area.p), s);
            PutPadded(spec, static_cast<const T*>(area.p), n);
            return;
        }
        // The precision counts source bytes here. A character takes at least one byte, so bytes +
        // 1 wide places hold the converted text and its zero.
        size_t bytes = TextLength(s, max);
        FreeOnExit copy{nullptr};
        if (spec.precision >= 0) {
            copy.p = malloc(bytes + 1);
            if (copy.p == nullptr) {
                m_stopped = true;
                return;
            }
            memcpy(copy.p, s, bytes);
            static_cast<char*>(copy.p)[bytes] = 0;
            s = static_cast<const char*>(copy.p);
        }
        FreeOnExit area{malloc((bytes + 1) * sizeof(wchar_t))};
        if (area.p == nullptr) {
            m_stopped = true;
            return;
        }
        size_t n = MbsToWcs(static_cast<wchar_t*>(area.p), s, bytes + 1);
        PutPadded(spec, static_cast<const T*>(area.p), n);
    }
}

namespace {

// Reads a run of decimal digits, clamped so it cannot overflow.
template <class T>
int ReadNumber(const T*& p) {
    int v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < kMaxWidth) v = v * 10 + static_cast<int>(*p - '0');
        if (v > kMaxWidth) v = kMaxWidth;
        p++;
    }
    return v;
}

}  // namespace

template <class T>
u64 CMyPrintfT<T>::Format(const T* fmt, va_list args) {
    // The helpers fetch from this member copy, so arguments are used in the order the format names
    // them: a "*" width, a "*" precision, then the value. The breaks out of the loop all lead to
    // the va_end below.
    va_copy(m_args, args);
    while (!m_stopped) {
        const T* p = fmt;
        while (*p != 0 && *p != '%') p++;
        PutText(fmt, p - fmt);
        // A single "%" as the last character is dropped.
        if (*p == 0 || p[1] == 0) break;
        p++;

        Spec spec;
        spec.flags = options;
        T conv = 0;
        // Collects flags, width, precision and size in whatever order they come, until a character
        // that is none of these becomes the conversion.
        while (conv == 0) {
            T c = *p;
            switch (c) {
            case '-': spec.flags |= kLeft; p++; break;
            case '+': spec.flags |= kPlus; p++; break;
            case ' ': spec.flags |= kSpace; p++; break;
            case '#': spec.flags |= kAlt; p++; break;
            case '0': spec.flags |= kZero; p++; break;
            case '1': case '2': case '3': case '4': case '5':
            case '6': case '7': case '8': case '9':
                // The number starts with 1 to 9, since a leading 0 is a flag: "%010d" sets kZero
                // and then reads the width 10.
                spec.width = ReadNumber(p);
                break;
            case '*': {
                // Held as long long so that the smallest int can be negated. A negative width asks
                // for left alignment: -6 acts like "%-6d".
                long long w = va_arg(m_args, int);
                if (w < 0) {
                    spec.flags |= kLeft;
                    w = -w;
                }
                spec.width = w > kMaxWidth ? kMaxWidth : static_cast<int>(w);
                p++;
                break;
            }
            case '.':
                p++;
                if (*p == '*') {
                    int v = va_arg(m_args, int);
                    // A negative argument counts as no precision, whereas a "." without digits
                    // gives precision 0 through ReadNumber.
                    spec.precision = v < 0 ? -1 : (v > kMaxWidth ? kMaxWidth : v);
                    p++;
                } else {
                    spec.precision = ReadNumber(p);
                }
                break;
            case 'h': spec.size = 1; spec.narrowSel = true; p++; break;
            // This letter sets both the integer size and the character kind, so "%ld" reads 64
            // bits and "%ls" a wide text.
            case 'l': spec.size = 2; spec.wideSel = true; p++; break;
            case 'w': spec.wideSel = true; p++; break;
            case 'q': case 'j': case 'z': case 't': spec.size = 2; p++; break;
            case 'L': spec.longDouble = true; p++; break;
            case 'I':
                spec.size = 2;
                if ((p[1] == '3' && p[2] == '2') || (p[1] == '6' && p[2] == '4')) {
                    p += 3;
                } else {
                    // The UTF-8 choice holds for this one conversion, because spec is built anew
                    // each round.
                    spec.flags |= kOptionUtf8;
                    p++;
                }
                break;
            case 0:
                conv = 0;
                break;
            default:
                conv = c;
                p++;
                break;
            }
            // The breaks in the switch leave only the switch; this one leaves the loop at the end
            // of the format.
            if (c == 0) break;
        }
        if (conv == 0) break;   // the format ended inside a conversion
        fmt = p;

        switch (conv) {
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        case 'D': case 'O': case 'U': case 'p': case 'P':
            FormatInteger(spec, conv);
            break;
        case 'e': case 'E': case 'f': case 'g': case 'G':
            FormatFloat(spec, conv);
            break;
        case 'c': case 'C': case 's': case 'S': {
            bool upper = conv == 'C' || conv == 'S';
            bool wide;
            // Without h, l or w, the lower-case letter means the format's own character type and
            // the upper-case letter the other. In a char format "%s" is narrow and "%S" wide; in a
            // wchar_t format it is the reverse.
            if (spec.wideSel)
                wide = true;
            else if (spec.narrowSel)
                wide = false;
            else
                wide = (sizeof(T) == sizeof(wchar_t)) != upper;
            if (conv == 'c' || conv == 'C')
                FormatChar(spec, wide);
            else
                FormatString(spec, wide);
            break;
        }
        default:
            // An unknown letter is written as itself and takes no argument. "%%" comes out this
            // way too.
            PutPadded(spec, &conv, 1);
            break;
        }
    }
    va_end(m_args);

    u64 inBlock = cursor - blockStart;
    switch (mode) {
    case kModeSeqWrite:
        // Sends the last, partly filled block. After a short write its text has already been
        // offered to the writer, so it is not sent again.
        if (!m_stopped && inBlock > 0) flushed += writer->Write(blockStart, static_cast<u32>(inBlock * sizeof(T)));
        return flushed;
    // The zero has its place even in a full buffer, because the cursor does not pass blockEnd.
    case kModeBuffer:
        *cursor = 0;
        return flushed + inBlock;
    default:
        return flushed + inBlock;
    }
}

// Copies the inline block and then the chain. All blocks but the last are full, so count alone
// tells where the text ends. The target needs room for count characters and gets no ending zero.
template <class T>
void CMyPrintfT<T>::CopyHeapText(T* dst, u64 count) const {
    const T* block = inlineBlock;
    u64 blockChars = kInlineChars;
    const Chunk* next = chunks;
    while (count > 0) {
        u64 take = count < blockChars ? count : blockChars;
        memcpy(dst, block, take * sizeof(T));
        dst += take;
        count -= take;
        if (next == nullptr) break;
        block = next->text;
        blockChars = kChunkChars;
        next = next->next;
    }
}

// The template members are defined in this file, so these two instantiations are what other files
// link against.
template class CMyPrintfT<char>;
template class CMyPrintfT<wchar_t>;

namespace {

template <class T>
int BoundedFormat(T* buffer, size_t size, u32 options, const T* fmt, va_list args) {
    // Without room for even the ending zero, the result is 0 and nothing is written.
    if (buffer == nullptr || size == 0) return 0;
    CMyPrintfT<T> state;
    state.InitBuffer(buffer, size, options);
    return static_cast<int>(state.Format(fmt, args));
}

// Keeps the first length characters of the text and adds the new ones behind them: with length 5
// and 3 new characters, 9 places are allocated and the zero lands at index 8. Formatting ends
// before realloc, so the arguments may point into the old text.
template <class T>
u64 AppendFormat(T** text, size_t length, const T* fmt, va_list args) {
    CMyPrintfT<T> state;
    state.InitHeap();
    u64 count = state.Format(fmt, args);
    size_t limit = SIZE_MAX / sizeof(T);
    // Subtracting from the limit avoids a sum that could wrap around.
    if (count > limit - 1 || length > limit - 1 - count) return 0;
    T* grown = static_cast<T*>(realloc(*text, (length + count + 1) * sizeof(T)));
    // The caller's pointer changes only on success, so after a failure the old block is still
    // valid and still the caller's. A result of 0 can also mean that the format gave no text.
    if (grown == nullptr) return 0;
    state.CopyHeapText(grown + length, count);
    grown[length + count] = 0;
    *text = grown;
    return count;
}

}  // namespace

int MyVsnprintf(char* buffer, size_t size, const char* fmt, va_list args) {
    return BoundedFormat(buffer, size, 0, fmt, args);
}

int MySnprintf(char* buffer, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = MyVsnprintf(buffer, size, fmt, args);
    va_end(args);
    return n;
}

// On truncation this returns the count stored and ends the text with a zero, whereas the Windows
// function of this name returns a negative value.
int _snprintf(char* buffer, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = MyVsnprintf(buffer, size, fmt, args);
    va_end(args);
    return n;
}

int MyVsnprintfUtf8(char* buffer, size_t size, const char* fmt, va_list args) {
    return BoundedFormat(buffer, size, CMyPrintfT<char>::kOptionUtf8, fmt, args);
}

// The result is the number of bytes the writer took, which is less than the formatted length after
// a short write.
u64 MyVprintfSeqWrite(CSeqWrite* writer, const char* fmt, va_list args) {
    CMyPrintfT<char> state;
    state.InitWriter(writer);
    return state.Format(fmt, args);
}

u64 MyVasprintfAppend(char** text, size_t length, const char* fmt, va_list args) {
    return AppendFormat(text, length, fmt, args);
}

int MyVsnwprintf(wchar_t* buffer, size_t size, const wchar_t* fmt, va_list args) {
    return BoundedFormat(buffer, size, 0, fmt, args);
}

int MySnwprintf(wchar_t* buffer, size_t size, const wchar_t* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = MyVsnwprintf(buffer, size, fmt, args);
    va_end(args);
    return n;
}

u64 MyVwprintfSeqWrite(CSeqWrite* writer, const wchar_t* fmt, va_list args) {
    CMyPrintfT<wchar_t> state;
    state.InitWriter(writer);
    // In writer mode Format counts bytes, so the division turns them into characters.
    return state.Format(fmt, args) / sizeof(wchar_t);
}

u64 MyVaswprintfAppend(wchar_t** text, size_t length, const wchar_t* fmt, va_list args) {
    return AppendFormat(text, length, fmt, args);
}

void DebugTracePrintf(const char* tag, const char* fmt, ...) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    char head[64];
    // Gives for example "10:05:09.042 [1A2B] ", which is 20 characters long; the precisions fill
    // up with zeros.
    int headLen = MySnprintf(head, sizeof(head), "%.2d:%.2d:%.2d.%.3d [%.4X] ", st.wHour, st.wMinute, st.wSecond,
                             st.wMilliseconds, GetCurrentThreadId());
    // A longer message is cut to 1999 characters. The line end is written separately and so is not
    // lost.
    char message[2000];
    va_list args;
    va_start(args, fmt);
    int len = MyVsnprintf(message, sizeof(message), fmt, args);
    va_end(args);
    // Both texts are ready by now, so the lock is held only while writing. It keeps the parts of
    // one line together when several threads trace at once.
    flockfile(stdout);
    fwrite(head, 1, headLen, stdout);
    if (tag != nullptr && tag[0] != 0) {
        fputs(tag, stdout);
        fputs(": ", stdout);
    }
    fwrite(message, 1, len, stdout);
    fputc('\n', stdout);
    funlockfile(stdout);
}
