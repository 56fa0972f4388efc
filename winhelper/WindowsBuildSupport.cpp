// The two text helpers the line tree needs in the Windows library, where the
// common library's printf engine and portability helpers are not built. The
// library hands the line tree its paths with "%s" only; the small formatter
// below also knows %c, %d, %u, %% and a "*" or digit precision for %s, and
// copies any other conversion as it stands.

#if defined(_WIN32)
#include <cstdarg>
#include <cstddef>

namespace {

struct Output {
    char* at;
    char* end;  // the last byte, kept for the terminating zero
    void Put(char c) {
        if (at < end) *at++ = c;
    }
};

void PutNumber(Output& out, unsigned long long value, bool negative) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (negative) out.Put('-');
    while (n > 0) out.Put(digits[--n]);
}

}  // namespace

int MyVsnprintf(char* buffer, size_t size, const char* fmt, va_list args) {
    if (buffer == nullptr || size == 0) return 0;
    Output out{buffer, buffer + size - 1};
    for (const char* p = fmt; *p != '\0' && out.at < out.end; ++p) {
        if (*p != '%') {
            out.Put(*p);
            continue;
        }
        const char* start = p++;
        int precision = -1;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                precision = va_arg(args, int);
                ++p;
            } else {
                precision = 0;
                while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
            }
        }
        if (*p == 's') {
            const char* s = va_arg(args, const char*);
            if (s == nullptr) s = "(null)";
            for (int i = 0; s[i] != '\0' && (precision < 0 || i < precision); ++i) out.Put(s[i]);
        } else if (*p == 'c') {
            out.Put(char(va_arg(args, int)));
        } else if (*p == 'd' || *p == 'i') {
            const int v = va_arg(args, int);
            PutNumber(out, v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v, v < 0);
        } else if (*p == 'u') {
            PutNumber(out, va_arg(args, unsigned), false);
        } else if (*p == '%') {
            out.Put('%');
        } else {
            // Unknown: copied literally, and nothing is taken from the arguments.
            for (const char* q = start; q <= p && *q != '\0'; ++q) out.Put(*q);
            if (*p == '\0') break;
        }
    }
    *out.at = '\0';
    return int(out.at - buffer);
}

char* BackslashesToSlashes(char* text) {
    for (char* p = text; *p; p++)
        if (*p == '\\') *p = '/';
    return text;
}
#endif
