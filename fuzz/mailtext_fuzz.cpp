// libFuzzer target for the mail text helpers that read header and SMTP text:
// address-list entries (walking a whole list), parameter values, EHLO
// keyword lines and body fingerprints. Outputs must stay terminated within
// their sizes.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "core/text/AddressListEntry.h"
#include "codecs/text/BodyFingerprints.h"
#include "core/text/EhloKeywords.h"
#include "core/text/ParamValue.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

// The search is bounded by size, so an output without a terminator aborts here instead of being
// read past its end.
void CheckTerminated(const char* out, size_t size) {
    if (memchr(out, 0, size) == nullptr) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    // The string parsers stop at the first NUL in the input; the fingerprints further down read
    // all size bytes from data.
    text[size] = 0;

    char address[kAddressPartSize], name[kAddressPartSize], domain[kAddressPartSize],
        local[kAddressPartSize];
    int entries = 0;
    // The cap bounds the time spent on a text of very many tiny entries, as 64 KiB of input could
    // hold more than 10000.
    for (const char* p = text; p != nullptr && entries < 10000; entries++) {
        const char* next = nullptr;
        ParseAddressListEntry(p, &next, address, name, domain, local);
        CheckTerminated(address, sizeof address);
        CheckTerminated(name, sizeof name);
        CheckTerminated(domain, sizeof domain);
        CheckTerminated(local, sizeof local);
        // Each step must move forward, or the walk would repeat an entry; next may equal text +
        // size, the terminator.
        if (next != nullptr && (next <= p || next > text + size)) abort();
        p = next;
    }

    for (const char* param : {"name", "filename", "charset", "boundary"}) {
        // FindParamValue takes a writable buffer, so each name gets a fresh copy and no change
        // carries over to the next search.
        char* copy = strdup(text);
        char* value = FindParamValue(param, copy);
        if (value != nullptr && (value < copy || value > copy + size)) abort();
        free(copy);
    }

    SmtpServerCaps caps;
    // Zeroed first, so a nonzero reserved afterwards can only come from the parser.
    memset(&caps, 0, sizeof caps);
    ParseEhloKeyword(&caps, text);
    if (caps.reserved != 0) abort();

    CMyStreamBuf stream(4096, CMyStreamBuf::kUnlimited,
                        CMyStream::kReadBuffer | CMyStream::kSharedBuffer, 4096, 0);
    stream.Write(data, static_cast<u32>(size));
    // Back to the start, since writing left the position behind the data.
    stream.Seek(0, 0);
    char a[kFingerprintSize], b[kFingerprintSize], c[kFingerprintSize];
    BodyFingerprints(&stream, a, b, c);
    for (const char* fp : {a, b, c})
        if (strlen(fp) != 0 && strlen(fp) != 32) abort();
    free(text);
    return 0;
}
