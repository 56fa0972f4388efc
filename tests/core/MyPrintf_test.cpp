/*
 * Tests the printf engine in its narrow, wide and UTF-8 forms and for its four destinations:
 * bounded buffers, a block writer, text grown with malloc, and the debug trace on standard output.
 * Small variadic wrappers pass the arguments on to the va_list functions. Where the engine follows
 * the C library, results are compared with vsnprintf or swprintf over many combinations of flags,
 * width and precision; its own rules are fixed in tables. Several tests rely on ASan to notice
 * writes past a buffer or areas that are not released.
 */
#include "core/text/MyPrintf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/winport/ThreadClock.h"

namespace {

// Unchecked wrappers: the tests use the engine's own extensions, which the
// compiler's printf format checking does not know.
std::string Fmt(const char* fmt, ...) {
    // Output is limited to 4095 characters, a limit the comparison tests have to respect. The
    // string is built from the returned count and not up to the first zero, so a zero printed by
    // "%c" is kept.
    char buf[4096];
    va_list args;
    va_start(args, fmt);
    int n = MyVsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    EXPECT_GE(n, 0);
    return std::string(buf, n);
}

// Uses the entry point that writes wide strings as UTF-8. Its buffer is small, so it suits short
// texts.
std::string FmtUtf8(const char* fmt, ...) {
    char buf[256];
    va_list args;
    va_start(args, fmt);
    int n = MyVsnprintfUtf8(buf, sizeof(buf), fmt, args);
    va_end(args);
    return std::string(buf, n);
}

std::wstring WFmt(const wchar_t* fmt, ...) {
    // The size is given in characters, not in bytes.
    wchar_t buf[1024];
    va_list args;
    va_start(args, fmt);
    int n = MyVsnwprintf(buf, 1024, fmt, args);
    va_end(args);
    return std::wstring(buf, n);
}

std::string LibC(const char* fmt, ...) {
    char buf[4096];
    va_list args;
    va_start(args, fmt);
    // vsnprintf returns the full length even when it cuts the text, so a result of 4096 bytes or
    // more would make the string read past buf. The longest here, the largest double with 15
    // decimals, has about 325 characters.
    int n = vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    return std::string(buf, n);
}

// Records every block offered; accepts up to limit bytes in all.
class RecordingWriter : public CSeqWrite {
public:
    // By default there is no limit, and -1 equals no call number, so nothing is thrown.
    explicit RecordingWriter(u64 limit = ~0ull, int throwOnCall = -1) : m_limit(limit), m_throwOnCall(throwOnCall) {}
    u32 Write(const void* data, u32 len) override {
        // The number of recorded blocks is the index of the current call, so 1 means the second
        // call. The check comes before the recording, which keeps the failing call out of sizes.
        if (static_cast<int>(sizes.size()) == m_throwOnCall) throw std::runtime_error("writer failed");
        sizes.push_back(len);
        // bytes never grows beyond m_limit, so the subtraction cannot wrap. Once the limit is
        // reached, room is 0 and the writer takes nothing.
        u64 room = m_limit - bytes.size();
        u32 take = len < room ? len : static_cast<u32>(room);
        bytes.append(static_cast<const char*>(data), take);
        return take;
    }
    // Holds the lengths offered, not those accepted, so a test can see whether another block was
    // tried after a short one.
    std::vector<u32> sizes;
    std::string bytes;

private:
    u64 m_limit;
    int m_throwOnCall;
};

u64 SeqWrite(CSeqWrite* w, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    u64 n = MyVprintfSeqWrite(w, fmt, args);
    va_end(args);
    return n;
}

// The count is in characters although the writer receives bytes: 100 accepted bytes make 25 with a
// wchar_t of four bytes.
u64 WSeqWrite(CSeqWrite* w, const wchar_t* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    u64 n = MyVwprintfSeqWrite(w, fmt, args);
    va_end(args);
    return n;
}

// len is the length of the text already there. The block may be moved, so the caller's pointer is
// updated through text, and the caller frees the result. The return value counts the added
// characters alone.
u64 Append(char** text, size_t len, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    u64 n = MyVasprintfAppend(text, len, fmt, args);
    va_end(args);
    return n;
}

u64 WAppend(wchar_t** text, size_t len, const wchar_t* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    u64 n = MyVaswprintfAppend(text, len, fmt, args);
    va_end(args);
    return n;
}

std::string MyPrintfHex(const std::string& s) {
    std::string out;
    char b[4];
    // Without the unsigned type a byte such as 0xC3 would be sign-extended and printed as
    // ffffffc3.
    for (unsigned char c : s) {
        snprintf(b, sizeof(b), "%02x", c);
        out += b;
    }
    return out;
}

}  // namespace

// An unknown letter prints itself and takes no argument, so "%y%d" with 42 gives "y42"; "%n"
// likewise prints "n" and stores nothing. Positional arguments do not exist: "%1$d" reads 1 as a
// width, prints "$", then "d". A conversion cut off by the end of the format prints nothing.
TEST(MyPrintf, DocumentedConversions) {
    // Size prefixes: "%I32d" still prints the full 64-bit value, and "%hhd" narrows like "%hd" in
    // the row with 65535. "%p" gives 16 digits without "0x" unless a width is set, while "%P"
    // writes the prefix and no padding. The flag "0" pads strings and Inf with zeros as well.
    struct Case {
        // "%g" keeps its trailing zeros: six significant digits make 1.5 into "1.50000" and 0.0001
        // into "0.000100000". One million has exponent 6, which reaches the precision, and
        // switches to "1.00000e+06". Negative zero is printed without its sign. The length 308 for
        // 1e300 is 301 digits, the point and six decimals.
        const char* name;
        std::string got;
        std::string want;
    } cases[] = {
        {"%5%", Fmt("%5%"), "    %"},
        {"%-3%|", Fmt("%-3%|"), "%  |"},
        {"%y consumes nothing", Fmt("%y%d", 42), "y42"},
        {"%n prints n", Fmt("%n"), "n"},
        {"positional", Fmt("%1$d", 5), "$d"},
        {"% at end", Fmt("ab%"), "ab"},
        {"cut conversion", Fmt("ab%5"), "ab"},
        {"%p", Fmt("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
        {"%P", Fmt("%P", reinterpret_cast<void*>(0x1234)), "0x1234"},
        {"%8p", Fmt("%8p", reinterpret_cast<void*>(0x1234)), "    1234"},
        {"%08p", Fmt("%08p", reinterpret_cast<void*>(0x1234)), "00001234"},
        {"%-8p|", Fmt("%-8p|", reinterpret_cast<void*>(0x1234)), "1234    |"},
        {"%#x 0", Fmt("%#x", 0), "0"},
        {"%#x 255", Fmt("%#x", 255), "0xff"},
        {"%#X 255", Fmt("%#X", 255), "0XFF"},
        {"%#o 8", Fmt("%#o", 8), "010"},
        {"%#.0o 0", Fmt("%#.0o", 0), ""},
        {"%.0d 0", Fmt("%.0d", 0), ""},
        {"%ld 64-bit", Fmt("%ld", static_cast<long>(1) << 40), "1099511627776"},
        {"%I32d 64-bit", Fmt("%I32d", static_cast<long>(-1) << 40), "-1099511627776"},
        {"%I64u", Fmt("%I64u", ~0ull), "18446744073709551615"},
        {"%Id", Fmt("%Id", static_cast<long>(1) << 33), "8589934592"},
        {"%qd %jd %zd %td", Fmt("%qd %jd %zd %td", 1ll << 35, 2ll << 35, 3ll << 35, 4ll << 35),
         "34359738368 68719476736 103079215104 137438953472"},
        {"%D %O %U", Fmt("%D %O %U", -(1ll << 35), 1ll << 35, 1ull << 63), "-34359738368 400000000000 9223372036854775808"},
        {"%hd", Fmt("%hd", 65535), "-1"},
        {"%hhd", Fmt("%hhd", 65535), "-1"},
        {"%hu", Fmt("%hu", -1), "65535"},
        {"%d INT_MIN", Fmt("%d", INT_MIN), "-2147483648"},
        {"%lld min", Fmt("%lld", LLONG_MIN), "-9223372036854775808"},
        {"%s null", Fmt("%s", static_cast<char*>(nullptr)), "(null)"},
        {"%.2s null", Fmt("%.2s", static_cast<char*>(nullptr)), "(null)"},
        {"%ls null", Fmt("%ls", static_cast<wchar_t*>(nullptr)), "(null)"},
        {"%.3s", Fmt("%.3s", "abcdef"), "abc"},
        {"%05s", Fmt("%05s", "ab"), "000ab"},
        {"%-5c|", Fmt("%-5c|", 'x'), "x    |"},
        {"%c zero", Fmt("a%cb", 0), std::string("a\0b", 3)},
        {"%S", Fmt("%S", L"wide"), "wide"},
        {"%C", Fmt("%C", L'Z'), "Z"},
        {"%hs %hS", Fmt("%hs %hS", "n1", "n2"), "n1 n2"},
        {"%ws %lc", Fmt("%ws %lc", L"w", L'q'), "w q"},
        {"%.2S", Fmt("%.2S", L"wide"), "wi"},
        {"%lc no form", Fmt("%lc", 0x20AC), std::string("\0", 1)},
        {"%*d negative", Fmt("%*d|", -4, 7), "7   |"},
        {"%.*d negative", Fmt("%.*d", -1, 0), "0"},
        {"%*.*d", Fmt("%*.*d", 6, 3, 7), "   007"},
        {"later width wins", Fmt("%3-6d|", 1), "1     |"},
        {"%l-5dX", Fmt("%l-5dX", 7L), "7    X"},
        {"%g 1.5", Fmt("%g", 1.5), "1.50000"},
        {"%g 0.5", Fmt("%g", 0.5), "0.500000"},
        {"%g 0", Fmt("%g", 0.0), "0.00000"},
        {"%g 100000", Fmt("%g", 100000.0), "100000"},
        {"%g 1000000", Fmt("%g", 1000000.0), "1.00000e+06"},
        {"%#g 100000", Fmt("%#g", 100000.0), "100000."},
        {"%.0g 5", Fmt("%.0g", 5.0), "5"},
        {"%G 1e-10", Fmt("%G", 1e-10), "1.00000E-10"},
        {"%g 0.0001", Fmt("%g", 0.0001), "0.000100000"},
        {"%e", Fmt("%e", 12345.678), "1.234568e+04"},
        {"%.0e 5", Fmt("%.0e", 5.0), "5e+00"},
        {"%#.0e 5", Fmt("%#.0e", 5.0), "5.e+00"},
        {"%e -0", Fmt("%e", -0.0), "0.000000e+00"},
        {"%f -0", Fmt("%f", -0.0), "0.000000"},
        {"%e 1e-310", Fmt("%.2e", 1e-310), "1.00e-310"},
        {"%Lf", Fmt("%.2Lf", 2.5L), "2.50"},
        {"%f Inf", Fmt("%f", INFINITY), "Inf"},
        {"%e -Inf", Fmt("%e", -INFINITY), "-Inf"},
        {"%+f NaN", Fmt("%+f", NAN), "+NaN"},
        {"% g -NaN", Fmt("% g", -NAN), " NaN"},
        {"%05f Inf", Fmt("%05f", INFINITY), "00Inf"},
        {"%-6E NaN", Fmt("%-6E|", NAN), "NaN   |"},
        {"%f 1e300 length", std::to_string(Fmt("%f", 1e300).size()), "308"},
        {"%.20f zeros beyond the C library's digits", Fmt("%.20f", 0.5), "0.50000000000000000000"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(MyPrintf, BoundedBufferCutsAndCounts) {
    char small[5];
    // The result counts the characters stored, without the terminator. The C library's snprintf
    // would return 8 here, the length before cutting.
    EXPECT_EQ(MySnprintf(small, sizeof(small), "%s", "abcdefgh"), 4);
    EXPECT_STREQ(small, "abcd");
    EXPECT_EQ(_snprintf(small, sizeof(small), "%s", "abcdefgh"), 4);
    EXPECT_STREQ(small, "abcd");
    EXPECT_EQ(MySnprintf(small, sizeof(small), "%d", 12), 2);
    EXPECT_STREQ(small, "12");

    // Exact-size heap buffers so ASan sees any write past the end.
    struct Case {
        // The last column is the smaller of width and size - 1. The rows around 4096 test one
        // character too many, an exact fit and one to spare; size 1 has room for the terminator
        // alone.
        size_t size;
        int width;
        int want;
    } cases[] = {{1, 10, 0}, {2, 10, 1}, {4096, 5000, 4095}, {4096, 4095, 4095}, {4096, 4094, 4094}, {3000, 1, 1}};
    for (const Case& c : cases) {
        char* buf = static_cast<char*>(malloc(c.size));
        int n = MySnprintf(buf, c.size, "%*d", c.width, 7);
        EXPECT_EQ(n, c.want) << "size " << c.size << " width " << c.width;
        EXPECT_EQ(strlen(buf), static_cast<size_t>(c.want));
        free(buf);
    }
    // A null buffer or a size of 0 gives 0, and in the second case not even a terminator is
    // written, as keep shows.
    EXPECT_EQ(MySnprintf(nullptr, 10, "x"), 0);
    char keep = 'k';
    EXPECT_EQ(MySnprintf(&keep, 0, "x"), 0);
    EXPECT_EQ(keep, 'k');

    // Room for exactly six wide characters: five of the text and the terminator.
    wchar_t* wbuf = static_cast<wchar_t*>(malloc(6 * sizeof(wchar_t)));
    EXPECT_EQ(MySnwprintf(wbuf, 6, L"%ls", L"abcdefgh"), 5);
    EXPECT_STREQ(wbuf, L"abcde");
    free(wbuf);
}

TEST(MyPrintf, IntegersAgreeWithTheCLibrary) {
    // The sets include pairs where one flag overrides the other in C: "-" beats "0", and "+" beats
    // the blank.
    const char* flagSets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ ", "-+#0 "};
    const char* widths[] = {"", "1", "5", "12", "25"};
    const char* precisions[] = {"", ".0", ".1", ".3", ".12", ".25"};
    const char* convs = "diuoxX";
    const long long values[] = {0, 1, -1, 7, 8, 255, -255, 4096, INT_MAX, INT_MIN, 1ll << 40, -(1ll << 40), LLONG_MAX, LLONG_MIN};
    int compared = 0;
    for (const char* f : flagSets)
        for (const char* w : widths)
            for (const char* p : precisions)
                for (const char* c = convs; *c; c++)
                    for (long long v : values) {
                        // Precision 0 with value 0 prints no digits, also for "%#o"
                        // (the C library prints "0" there).
                        if (*c == 'o' && strchr(f, '#') && !strcmp(p, ".0") && static_cast<short>(v) == 0) continue;
                        // The skip above tests the value cut to 16 bits, because the same v is
                        // also printed with "h". 1ll << 40 is not zero itself, but it is zero as
                        // an int and as a short, so it would hit the difference as well.
                        std::string fmt32 = std::string("%") + f + w + p + *c;
                        std::string fmt64 = std::string("%") + f + w + p + "ll" + *c;
                        std::string fmtL = std::string("%") + f + w + p + "l" + *c;
                        // The argument must have the type the format reads, so v is narrowed
                        // before the plain conversions and passed at full width with "ll".
                        int v32 = static_cast<int>(v);
                        EXPECT_EQ(Fmt(fmt32.c_str(), v32), LibC(fmt32.c_str(), v32)) << fmt32 << " of " << v32;
                        EXPECT_EQ(Fmt(fmt64.c_str(), v), LibC(fmt64.c_str(), v)) << fmt64 << " of " << v;
                        EXPECT_EQ(Fmt(fmtL.c_str(), static_cast<long>(v)), LibC(fmtL.c_str(), static_cast<long>(v))) << fmtL;
                        short s = static_cast<short>(v);
                        std::string fmtH = std::string("%") + f + w + p + "h" + *c;
                        EXPECT_EQ(Fmt(fmtH.c_str(), s), LibC(fmtH.c_str(), s)) << fmtH << " of " << s;
                        compared += 4;
                    }
    // The loops make roughly 130,000 comparisons. The floor catches an edit that leaves one of the
    // lists empty, which would let the test pass without checking anything.
    EXPECT_GT(compared, 10000);
}

TEST(MyPrintf, FloatsAgreeWithTheCLibrary) {
    // Negative zero is not in the list, since the engine prints it without a sign and the C
    // library does not.
    std::vector<double> values = {0.0,     0.5,     1.5,       -1.5,     2.5,      0.125,    9.5,
                                  9.9999999, 99.5,   12345.678, 1e-5,     1e-4,     0.001234, 123456789.0, 1e15,
                                  1e16,    1e22,      1e100,   -1e-100,   1e300,    5e-324,   1.7976931348623157e308,
                                  3.141592653589793, 17183.3125, 0.045,  1e-7,     100000.0, 1000000.0};
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 300; i++) {
        double m = std::uniform_real_distribution<double>(-1, 1)(rng);
        // The exponents run from -60 to 59, which gives both signs and magnitudes from tiny
        // fractions to about 5e17.
        values.push_back(std::ldexp(m, static_cast<int>(rng() % 120) - 60));
        // Multiples of 1/64 are exact in binary and have at most six decimals, so short precisions
        // often meet true ties. For example, 0.125 with two decimals is exactly halfway, and the C
        // library rounds it to the even "0.12".
        values.push_back(static_cast<double>(static_cast<long long>(rng() % 2000000) - 1000000) / 64.0);
    }
    const char* flagSets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", "#0", "-+ #0"};
    const char* widths[] = {"", "3", "12", "30"};
    const char* precisions[] = {"", ".0", ".1", ".2", ".6", ".10", ".15"};
    int compared = 0;
    for (double v : values)
        for (const char* f : flagSets)
            for (const char* w : widths)
                for (const char* p : precisions) {
                    for (const char* c : {"e", "E", "f"}) {
                        std::string fmt = std::string("%") + f + w + p + c;
                        EXPECT_EQ(Fmt(fmt.c_str(), v), LibC(fmt.c_str(), v)) << fmt << " of " << v;
                        compared++;
                    }
                    // %g keeps the trailing zeros: by the C standard's rule for
                    // %#g it is %e or %f with the precision that rule picks,
                    // and a point only when digits follow or "#" is given.
                    for (const char* c : {"g", "G"}) {
                        std::string fmt = std::string("%") + f + w + p + c;
                        // An empty precision means 6, and 0 counts as 1, as the C standard has it
                        // for this conversion.
                        int prec = *p ? atoi(p + 1) : 6;
                        if (prec == 0) prec = 1;
                        // The exponent is read from rounded text because rounding can raise it:
                        // 9.9999999 with six digits becomes "1.00000e+01", so x is 1 and not 0.
                        // fabs keeps the sign out of the way.
                        std::string e = LibC("%.*e", prec - 1, std::fabs(v));
                        int x = atoi(e.c_str() + e.find('e') + 1);
                        bool expForm = x < -4 || x >= prec;
                        // For 0.5 with precision 6, x is -1 and the form is "%.6f", giving
                        // "0.500000". For 1000000 x is 6, which is not below 6, so the form is
                        // "%.5e". Flags and width are carried over, so "#" still forces the point
                        // in 100000 with "%.0f".
                        std::string form = std::string("%") + f + w + "." +
                                           std::to_string(expForm ? prec - 1 : prec - 1 - x) +
                                           (expForm ? (*c == 'G' ? "E" : "e") : "f");
                        std::string want = LibC(form.c_str(), v);
                        EXPECT_EQ(Fmt(fmt.c_str(), v), want) << fmt << " of " << v;
                        compared++;
                    }
                }
    // 628 values, 280 combinations of flags, width and precision, and five conversions make
    // 879,200 comparisons, so the floor is met unless a list was emptied.
    EXPECT_GT(compared, 100000);
}

// In a wide format "%s" and "%c" take wide arguments and the capitals take narrow ones, the
// reverse of the narrow engine. "%hs" and "%ls" name the width outright. "%IS" reads its narrow
// argument as UTF-8, so five bytes become two characters.
TEST(MyPrintf, WideEngine) {
    struct Case {
        const char* name;
        std::wstring got;
        std::wstring want;
    } cases[] = {
        {"%s own width", WFmt(L"<%s>", L"w\u20ac"), L"<w\u20ac>"},
        {"%S other width", WFmt(L"<%S>", "narrow"), L"<narrow>"},
        {"%hs", WFmt(L"%hs", "n"), L"n"},
        {"%ls", WFmt(L"%ls", L"x"), L"x"},
        {"%.2S", WFmt(L"%.2S", "abcdef"), L"ab"},
        {"%-6s|", WFmt(L"%-6s|", L"ab"), L"ab    |"},
        {"%c %C", WFmt(L"%c %C", L'\u20ac', 'n'), L"\u20ac n"},
        {"%s null", WFmt(L"%s %S", static_cast<wchar_t*>(nullptr), static_cast<char*>(nullptr)), L"(null) (null)"},
        {"%IS UTF-8", WFmt(L"%IS", "\xC3\xA4\xE2\x82\xAC"), L"\u00e4\u20ac"},
        {"numbers", WFmt(L"%5d|%-#6x|%+.2f|%e|%g|%p", -42, 255, 2.5, 12345.678, 0.5, reinterpret_cast<void*>(0x1234)),
         L"  -42|0xff  |+2.50|1.234568e+04|0.500000|0000000000001234"},
        {"%5%", WFmt(L"%5%"), L"    %"},
        {"Inf", WFmt(L"%f", -INFINITY), L"-Inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

    // Integers and floats against the C library's wide printf.
    struct NumCase {
        const wchar_t* fmt;
        long long i;
        double d;
        // Selects which of i and d is passed. Together with the search for "ll" below, it makes
        // the argument match the type the format reads, which a variadic call cannot check by
        // itself.
        bool isFloat;
    } nums[] = {{L"%d", -123, 0, false},        {L"%-8.3d|", 7, 0, false},        {L"%+012lld", -(1ll << 40), 0, false},
                {L"%#o", 8, 0, false},          {L"%#X", 48879, 0, false},         {L"%12.4e", 0, -1234.5678, true},
                {L"%-+10.1f|", 0, 3.25, true},  {L"%.0f", 0, 2.5, true},           {L"%#.3E", 0, 1e-20, true}};
    for (const NumCase& c : nums) {
        wchar_t want[256];
        if (c.isFloat) {
            swprintf(want, 256, c.fmt, c.d);
            EXPECT_EQ(WFmt(c.fmt, c.d), want);
        } else if (wcsstr(c.fmt, L"ll")) {
            swprintf(want, 256, c.fmt, c.i);
            EXPECT_EQ(WFmt(c.fmt, c.i), want);
        } else {
            swprintf(want, 256, c.fmt, static_cast<int>(c.i));
            EXPECT_EQ(WFmt(c.fmt, static_cast<int>(c.i)), want);
        }
    }
}

TEST(MyPrintf, WideStringsAsUtf8) {
    // The characters are given as numbers, so the test does not depend on the source encoding.
    // 0xE4 becomes the two bytes c3 a4, and 0x20AC the three bytes e2 82 ac.
    const wchar_t text[] = {0xE4, 0x20AC, 0};
    EXPECT_EQ(MyPrintfHex(FmtUtf8("%ls", text)), "c3a4e282ac");
    EXPECT_EQ(MyPrintfHex(FmtUtf8("%S", text)), "c3a4e282ac");
    // The precision does not cut UTF-8 output.
    EXPECT_EQ(MyPrintfHex(FmtUtf8("%.1ls", text)), "c3a4e282ac");
    // One element holds the whole code point, which needs a 32-bit wchar_t. It becomes four bytes,
    // f0 9f 98 80; the 3c and 3e around them are the angle brackets.
    const wchar_t emoji[] = {0x1F600, 0};
    EXPECT_EQ(MyPrintfHex(FmtUtf8("<%ls>", emoji)), "3cf09f98803e");
    // Without the option the C locale has no form for them: they are skipped.
    EXPECT_EQ(Fmt("<%ls>", text), "<>");
    // "I" turns the option on for one conversion.
    EXPECT_EQ(MyPrintfHex(Fmt("%IS|%ls", text, text)), "c3a4e282ac7c");
    EXPECT_EQ(FmtUtf8("%s", "plain"), "plain");
}

TEST(MyPrintf, SeqWriteGoesOutIn1024ByteBlocks) {
    RecordingWriter w;
    std::string text(3000, 'x');
    // The letters repeat after 26, and 1024 is not a multiple of 26, so swapped or repeated blocks
    // would change the text.
    for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(SeqWrite(&w, "%s", text.c_str()), 3000u);
    EXPECT_EQ(w.sizes, (std::vector<u32>{1024, 1024, 952}));
    EXPECT_EQ(w.bytes, text);

    // Output shorter than a block is collected across conversions and offered once at the end:
    // "42", "-" and "x" arrive as one block of 4.
    RecordingWriter small;
    EXPECT_EQ(SeqWrite(&small, "%d-%s", 42, "x"), 4u);
    EXPECT_EQ(small.sizes, std::vector<u32>{4});
    EXPECT_EQ(small.bytes, "42-x");

    // Empty output must not call the writer at all, not even with length 0.
    RecordingWriter none;
    EXPECT_EQ(SeqWrite(&none, ""), 0u);
    EXPECT_TRUE(none.sizes.empty());

    RecordingWriter wide;
    // 300 characters of four bytes are 1200 bytes, so the blocks are 1024 and 176: the block size
    // is measured in bytes, the returned count in characters.
    std::wstring wtext(300, L'\u20ac');
    EXPECT_EQ(WSeqWrite(&wide, L"%ls", wtext.c_str()), 300u);
    EXPECT_EQ(wide.sizes, (std::vector<u32>{1024, 176}));
    EXPECT_EQ(memcmp(wide.bytes.data(), wtext.data(), 1200), 0);
}

TEST(MyPrintf, ShortWriterStopsFormatting) {
    // The writer takes 500 bytes of the first block: formatting ends there.
    RecordingWriter w(500);
    // A single recorded block proves that nothing more was offered after the short write, though
    // 5000 characters were due.
    EXPECT_EQ(SeqWrite(&w, "%5000d", 1), 500u);
    EXPECT_EQ(w.sizes, std::vector<u32>{1024});

    // Taking a whole first block and part of the second.
    RecordingWriter w2(1500);
    // The first block is taken whole and 476 bytes of the second, which makes 1500. The "%s" after
    // the number must not reach the writer.
    EXPECT_EQ(SeqWrite(&w2, "%5000d%s", 1, "tail"), 1500u);
    EXPECT_EQ(w2.sizes, (std::vector<u32>{1024, 1024}));

    // A short last block reports its count too.
    RecordingWriter w3(1100);
    // 1200 characters are offered as 1024 and 176. The writer has room for 76 of the last block,
    // and 1024 + 76 is 1100.
    EXPECT_EQ(SeqWrite(&w3, "%1200d", 1), 1100u);
    EXPECT_EQ(w3.sizes, (std::vector<u32>{1024, 176}));

    RecordingWriter ww(100);
    EXPECT_EQ(WSeqWrite(&ww, L"%500d", 1), 25u);
}

TEST(MyPrintf, WriterExceptionReleasesTemporaryAreas) {
    // The converted wide string is a heap area; ASan reports it if the
    // exception skips its release.
    std::wstring wide(3000, L'w');
    // Call index 1 throws, so the first block goes through and the exception comes while the 3000
    // characters are still being written.
    RecordingWriter w(~0ull, 1);
    EXPECT_THROW(SeqWrite(&w, "%ls", wide.c_str()), std::runtime_error);
    EXPECT_EQ(w.sizes, std::vector<u32>{1024});
}

namespace {
// Leaves the function by an exception while state still holds its heap chunks, so the destructor,
// run as the stack unwinds, is what has to release them. The caller's format must produce more
// than the inline block holds, otherwise chunks stays null and the expectation fails.
u64 HeapFormatThenThrow(const char* fmt, ...) {
    CMyPrintfT<char> state;
    state.InitHeap();
    va_list args;
    va_start(args, fmt);
    u64 n = state.Format(fmt, args);
    va_end(args);
    EXPECT_NE(state.chunks, nullptr);
    if (n > 0) throw std::runtime_error("leaving with chunks");
    return n;
}
}  // namespace

TEST(MyPrintf, HeapChunksAreFreedOnAnExceptionPath) {
    // ASan's leak check fails the run if the chunks outlive the state.
    EXPECT_THROW(HeapFormatThenThrow("%20000d", 5), std::runtime_error);
}

TEST(MyPrintf, AppendToMallocText) {
    // The text has to come from malloc, because appending may reallocate it and the test ends with
    // free.
    char* text = static_cast<char*>(malloc(4));
    memcpy(text, "abc", 4);
    EXPECT_EQ(Append(&text, 3, "-%d-%s", 12, "x"), 5u);
    EXPECT_STREQ(text, "abc-12-x");

    // Across the inline block and several 4088-byte chunks; every position
    // distinct so a block copied out of order shows.
    std::string expect = text;
    std::string big;
    // The text ends up longer than 3 * 4088 + 3000 = 15264 characters, more than the 1024 of the
    // inline block and three chunks together, so a fourth chunk is used.
    for (int i = 0; big.size() < 4088 * 3 + 3000; i++) big += std::to_string(i) + ",";
    u64 n = Append(&text, expect.size(), "%s|%5d", big.c_str(), 7);
    expect += big + "|    7";
    // The 6 are the bar and the number padded to width 5.
    EXPECT_EQ(n, big.size() + 6);
    EXPECT_EQ(std::string(text), expect);
    free(text);

    // A null text with length 0 starts a new allocation, which the caller frees.
    char* none = nullptr;
    EXPECT_EQ(Append(&none, 0, "%s", "new"), 3u);
    EXPECT_STREQ(none, "new");
    free(none);

    // Exactly one inline block, then exactly a block and a chunk.
    for (size_t len : {1024u, 1024u + 4088u, 1023u, 1025u}) {
        // The lengths lie at the edges of the storage blocks: one below 1024, exactly 1024, one
        // above, and 1024 + 4088. The number is padded on the left, so the '9' must be the very
        // last character; a lost or doubled one at a seam would move it.
        char* t = nullptr;
        EXPECT_EQ(Append(&t, 0, "%*d", static_cast<int>(len), 9), len);
        EXPECT_EQ(strlen(t), len);
        EXPECT_EQ(t[len - 1], '9');
        EXPECT_EQ(t[0], len == 1 ? '9' : ' ');
        free(t);
    }

    wchar_t* wtext = nullptr;
    std::wstring wbig;
    // A chunk of 4088 bytes holds 1022 wide characters of four bytes, so this text also runs over
    // several chunks.
    for (int i = 0; wbig.size() < 1022 * 3 + 500; i++) wbig += std::to_wstring(i) + L";";
    EXPECT_EQ(WAppend(&wtext, 0, L"%ls", wbig.c_str()), wbig.size());
    EXPECT_EQ(std::wstring(wtext), wbig);
    // The second append has to keep the long text that is already there; the return value counts
    // the two new characters.
    EXPECT_EQ(WAppend(&wtext, wbig.size(), L"+%d", 1), 2u);
    EXPECT_EQ(std::wstring(wtext), wbig + L"+1");
    free(wtext);
}

TEST(MyPrintf, DebugTracePrintfLine) {
    testing::internal::CaptureStdout();
    DebugTracePrintf("tag", "value %d", 5);
    DebugTracePrintf("", "no tag");
    // The trace cuts its message: of 3000 characters 1999 are expected below. A null tag, like an
    // empty one, leaves out the tag and its ": ".
    DebugTracePrintf(nullptr, "%s", std::string(3000, 'z').c_str());
    std::string out = testing::internal::GetCapturedStdout();

    char tid[32];
    // Built with the id of this thread, which also writes the trace lines, so the texts must be
    // equal. "%.4X" gives at least four digits but may give more, which is why the code below uses
    // strlen(tid) and no fixed width.
    snprintf(tid, sizeof(tid), " [%.4X] ", GetCurrentThreadId());
    // Each line: "hh:mm:ss.mmm [TTTT] " then the rest.
    std::vector<std::string> rests;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "every line ends with a line feed";
        std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        ASSERT_GE(line.size(), 12u + strlen(tid));
        // The positions left out, 2, 5 and 8, hold the separators checked next. The time itself is
        // not compared, only its shape.
        for (int k : {0, 1, 3, 4, 6, 7, 9, 10, 11}) EXPECT_TRUE(isdigit(static_cast<unsigned char>(line[k]))) << line.substr(0, 30);
        EXPECT_EQ(line[2], ':');
        EXPECT_EQ(line[5], ':');
        EXPECT_EQ(line[8], '.');
        EXPECT_EQ(line.substr(12, strlen(tid)), tid);
        rests.push_back(line.substr(12 + strlen(tid)));
    }
    EXPECT_EQ(rests, (std::vector<std::string>{"tag: value 5", "no tag", std::string(1999, 'z')}));
}
