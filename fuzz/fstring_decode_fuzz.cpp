// libFuzzer target: runs the in-place FString decoders (Base64, percent
// decoding, UTF-8 to Latin-1) and the IPv4 parsers over arbitrary bytes, and
// checks the round trips: Base64 and Latin-1 -> UTF-8 -> Latin-1 give back
// the input. Any mismatch aborts.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/strings/FString.h"

namespace {

FString_G Copy(const uint8_t* data, size_t size) {
    FString_G s;
    s.Assign(data, static_cast<u32>(size));
    return s;
}

bool Same(const FString& s, const uint8_t* data, size_t size) {
    return s.Length() == size && (size == 0 || memcmp(s.Data(), data, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;

    FString_G s = Copy(data, size);
    s.DecodeBase64();
    if (s.Length() > size) abort();

    s = Copy(data, size);
    s.EncodeBase64();
    if (!s.DecodeBase64() || !Same(s, data, size)) abort();

    s = Copy(data, size);
    s.UrlDecode();
    if (s.Length() > size) abort();

    s = Copy(data, size);
    s.Utf8ToLatin1();
    if (s.Length() > size) abort();

    s = Copy(data, size);
    s.Latin1ToUtf8();
    s.Utf8ToLatin1();
    if (!Same(s, data, size)) abort();

    s = Copy(data, size);
    for (u32 pos = 0; pos < s.Length(); ++pos) {
        u32 addr, mask;
        if (s.ParseIPv4At(addr, pos) > s.Length() - pos) abort();
        if (s.ParseIPv4MaskAt(addr, mask, pos) > s.Length() - pos) abort();
    }
    return 0;
}
