// libFuzzer target: LZNT1 decompression of arbitrary bytes into buffers of
// several sizes (the first input byte picks the size). The decoder must stay
// inside the buffer, report a produced count no larger than it, and give the
// same bytes whatever the buffer size up to where the smaller one stopped.
// The 1 MiB buffer is one static block for the whole run: a fresh one per
// input cost more (mapping, poisoning and faulting it in) than the decoding.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/compress/Lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const u32 small = data[0] * 64u;
    constexpr u32 large = 1 << 20;
    const u8* in = data + 1;
    const u32 inSize = static_cast<u32>(size - 1);

    u8* a = static_cast<u8*>(malloc(small ? small : 1));
    static u8 b[large];
    u32 na = 0, nb = 0;
    i32 ra = Lznt1Decompress(a, small, in, inSize, &na);
    i32 rb = Lznt1Decompress(b, large, in, inSize, &nb);
    if (na > small || nb > large) abort();
    if (ra < kLznt1Malformed || ra > kLznt1Ok || rb < kLznt1Malformed || rb > kLznt1Ok) abort();
    // The smaller buffer sees a prefix of the same output.
    if (na > nb || memcmp(a, b, na) != 0) abort();
    if (ra == kLznt1Ok && (rb != kLznt1Ok || na != nb)) abort();
    free(a);
    return 0;
}
