// libFuzzer target for the mail helpers that read SMTP, spool and header
// text (untrusted): charset conversions, IPv4 addresses and masks, the
// sender's address in a "Received:" header, SMTP paths and the pattern
// search of the SMTP filters. The input up to its first NUL is the text;
// behind the NUL (when there is one) comes a pattern for the search.
// Conversions must fill exactly the length their sizing function gave,
// UTF-8 that the decoders produce must decode again to the same text, and
// an address that parses must print and parse back alike.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "core/text/Charset.h"
#include "core/text/FindPatternNoCase.h"
#include "core/text/Ipv4Text.h"
#include "core/text/MailPath.h"

namespace {

void Charsets(const std::string& text) {
    const char* in = text.c_str();
    // UTF-8 to wide characters and back: the result decodes to itself.
    std::vector<wchar_t> wide(Utf8CharCount(in) + 1, L'\x7f');
    Utf8ToWcs(wide.data(), in);
    if (wcslen(wide.data()) + 1 > wide.size()) abort();
    std::vector<char> utf8(WcsUtf8Length(wide.data()) + 1, 'x');
    WcsToUtf8(utf8.data(), wide.data());
    if (strlen(utf8.data()) + 1 != utf8.size()) abort();
    std::vector<wchar_t> again(Utf8CharCount(utf8.data()) + 1);
    Utf8ToWcs(again.data(), utf8.data());
    if (wcscmp(again.data(), wide.data()) != 0) abort();

    // ISO 8859-1 and back.
    std::vector<char> latin(Latin1Utf8Length(in) + 1, 'x');
    Latin1ToUtf8(latin.data(), in);
    if (strlen(latin.data()) + 1 != latin.size()) abort();
    std::vector<char> back(Utf8Latin1Length(latin.data()) + 1, 'x');
    Utf8ToLatin1(back.data(), latin.data());
    if (strcmp(back.data(), in) != 0) abort();
    std::string inPlace = text;
    Utf8ToLatin1(inPlace.data(), inPlace.data());
    if (strlen(inPlace.c_str()) > text.size()) abort();

    // UTF-16LE, whole units.
    std::vector<wchar_t> units(text.size() / 2 + 1);
    if (text.size() >= 2) Utf16ToWcs(units.data(), text.data(), text.size() & ~size_t(1));

    for (size_t i = 0; i < text.size(); i++) {
        u32 cp = 0;
        size_t n = DecodeUtf8Char(reinterpret_cast<const u8*>(in + i), &cp);
        if (n > 4 || i + n > text.size() || (n != 0 && cp > 0x10FFFF)) abort();
    }
}

void Addresses(const std::string& text) {
    const char* in = text.c_str();
    u32 addr = 0, mask = 0;
    if (ParseIpv4Address(in, &addr)) {
        char printed[16];
        const u8* b = reinterpret_cast<const u8*>(&addr);
        snprintf(printed, sizeof printed, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        u32 reread = 0;
        if (!ParseIpv4Address(printed, &reread) || reread != addr) abort();
    }
    const char* cursor = in;
    ReadIpv4Address(&cursor, &addr);
    if (cursor < in || cursor > in + text.size()) abort();
    const char* end = nullptr;
    if (ParseDottedQuad(in, &end) && (end <= in || end > in + text.size())) abort();
    if (ParseNetworkMask(in, &addr, &mask)) {
        u32 prefix = MaskPrefixLength(mask);
        if (prefix > 32) abort();
        if (IsContiguousMask(mask) && PrefixLengthToMask(prefix) != mask) abort();
    }
    FindReceivedFromIp(in, &addr);

    MailPath path;
    if (path.Parse(in, TRUE, &end) && (end < in || end > in + text.size())) abort();
    if (path.valid && strlen(path.address) > 254) abort();
    MailPath from;
    from.ParseMailFrom(in);
    MailPath copy;
    copy.Assign(path);
    if (strcmp(copy.address, path.address) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    size_t textLength = strnlen(bytes, size);
    std::string text(bytes, textLength);
    std::string pattern = "*";
    if (textLength < size) {
        const char* rest = bytes + textLength + 1;
        pattern.assign(rest, strnlen(rest, size - textLength - 1));
    }
    Charsets(text);
    Addresses(text);
    size_t start = 0, length = 0;
    if (FindPatternNoCase(pattern.c_str(), text.c_str(), &start, &length) &&
        (start > text.size() || length > text.size() - start))
        abort();
    return 0;
}
