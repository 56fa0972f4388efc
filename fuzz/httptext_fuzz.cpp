// libFuzzer target for the HTTP text helpers (client and server text,
// untrusted): the version parser, query parameters, the "user:password@
// host:port" and "name#server:port" splitters and the date readers. A date
// that reads must write back as the same time; splitters must not lose the
// text's bytes beyond their separators.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/strings/FString.h"
#include "net/httpproto/HTTPexception.h"
#include "net/httpproto/HttpDate.h"
#include "net/httpproto/HttpText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    // The helpers read texts ended by a zero: the input up to its first NUL.
    u32 length = static_cast<u32>(strnlen(reinterpret_cast<const char*>(data), size));
    FString_G text;
    text.Assign(data, length);
    const char* c = text.CStr();

    try {
        u32 version = ParseHttpVersion(text);
        if (version != 0x100 && version != 0x101) abort();
    } catch (const HTTPexception& e) {
        if (e.GetText() == nullptr) abort();
    }

    FString_G first, second, third;
    QueryParam table[] = {{"user", &first}, {"pass", &second}, {"Action", &third}, {nullptr, nullptr}};
    ParseQueryParams(table, c, length);
    ParseUrlQueryParams(table, text);

    // The splitters move buffers between their strings: all of the pool kind.
    FString source, user, password, host;
    u16 port = 1;
    source.SetCStr(c);
    SplitUserInfoHostPort(source, user, password, host, port);
    if (user.Length() + password.Length() + host.Length() > length) abort();
    source.SetCStr(c);
    SplitUserHashServer(source, user, host, port);
    if (user.Length() + host.Length() > length) abort();

    i64 t = ParseHttpDate(text);
    if (t != 0) {
        FString_G written;
        FormatHttpDate(t, written);
        if (ParseHttpDate(written) != t) abort();
        FString_G listing;
        FormatListingDate(t, listing, t);
        if (listing.Length() != 12) abort();
    }
    ParseDottedDateTime(text);
    if (length >= 3) {
        u32 month = MonthFromName(c);
        if (month > 12 || (month != 0 && strncmp(MonthName(month), c, 3) != 0)) abort();
    }
    return 0;
}
