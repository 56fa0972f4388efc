// libFuzzer target: reads the input as an HTTP header block twice, whole and
// split at a point chosen by its first byte. Both reads must end alike (the
// same error, or the same record when written out), and a finished block
// never goes past the size cap.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/strings/FString.h"
#include "net/httpproto/HTTPexception.h"
#include "net/httpproto/HttpHeaderFields.h"

namespace {

// Reads [data, data + size) in two calls split at split. Writes the record
// (or the error text) into out.
void ReadBlock(const uint8_t* data, size_t size, size_t split, FString& out) {
    HttpHeaderFields h;
    h.Clear();
    const u8* pos = data;
    try {
        int rc = h.Read(pos, data + split);
        if (rc == HttpHeaderFields::kReadMore) rc = h.Read(pos, data + size);
        if (rc == HttpHeaderFields::kReadDone && pos - data > static_cast<long>(HttpHeaderFields::kMaxHeaderBytes)) abort();
        out.AppendFormat("rc %d at %ld\n", rc, static_cast<long>(pos - data));
        h.Write(out);
        FString value;
        if (h.GetOtherHeader("accept", value)) out.Append(value.Data(), value.Length());
    } catch (const HTTPexception& e) {
        out.AppendFormat("error %u %s", e.GetStatus(), e.GetText());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 17)) return 0;
    size_t split = size ? data[0] % (size + 1) : 0;
    FString whole, parts;
    ReadBlock(data, size, size, whole);
    ReadBlock(data, size, split, parts);
    if (whole.Length() != parts.Length() || memcmp(whole.Data(), parts.Data(), whole.Length()) != 0) abort();
    return 0;
}
