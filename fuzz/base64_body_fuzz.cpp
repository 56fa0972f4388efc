// libFuzzer target: runs the input through the whole, piecewise and streamed
// Base64 decoders. The piecewise body decoder and the streamed one must give
// the same bytes for any split of the text; none may write past its maximum.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/text/Base64.h"
#include "codecs/text/Base64Stream.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

constexpr u32 kGuard = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    // The first byte chooses a split point and an output limit.
    size_t cut = data[0] % size;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t n = size - 1;
    char* copy = static_cast<char*>(malloc(n + 1));
    memcpy(copy, text, n);
    copy[n] = 0;
    size_t length = strlen(copy);
    if (cut > length) cut = length;

    u32 maxBytes = static_cast<u32>(length * 3 / 4 + 3);
    u8* out = static_cast<u8*>(malloc(maxBytes + kGuard));
    memset(out, 0xA5, maxBytes + kGuard);
    u32 limit = data[0] % 7 == 0 ? maxBytes / 2 : maxBytes;
    u32 whole = DecodeBase64(copy, out, limit);
    if (whole > limit) abort();
    for (u32 i = limit; i < maxBytes + kGuard; ++i) {
        if (out[i] != 0xA5) abort();
    }

    // Piecewise in two pieces, and streamed in the same two pieces.
    u8* pieces = static_cast<u8*>(malloc(maxBytes));
    Base64ChunkState st = {0, 0};
    char saved = copy[cut];
    u32 first = DecodeBase64BodyN(&st, copy, cut, pieces, maxBytes);
    u32 second = DecodeBase64BodyN(&st, copy + cut, length - cut, pieces + first, maxBytes - first);
    // The plain piecewise decoder reads on behind "=" padding; it stays
    // within its maximum.
    Base64ChunkState plain = {0, 0};
    if (DecodeBase64Chunk(&plain, copy, out, maxBytes) > maxBytes) abort();

    CMyStreamBuf sink(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    BodyDecodeState* body = static_cast<BodyDecodeState*>(calloc(1, sizeof(BodyDecodeState)));
    body->stream = &sink;
    copy[cut] = 0;
    Base64StreamPut(body, copy);
    copy[cut] = saved;
    Base64StreamPut(body, copy + cut);
    Base64StreamFlush(body);
    if (sink.GetSize() != first + second) abort();
    u8* streamed = static_cast<u8*>(malloc(first + second + 1));
    sink.Seek(0, 0);
    if (first + second != 0 && (!sink.ReadExact(streamed, first + second) ||
                                memcmp(streamed, pieces, first + second) != 0))
        abort();

    free(streamed);
    free(body);
    free(pieces);
    free(out);
    free(copy);
    return 0;
}
