// libFuzzer target: applies arbitrary bytes as a BSDIFF40 patch to a fixed
// old buffer with a 1 MiB output limit. A patch may be refused (-1); an
// accepted one must not produce more than the limit, and nothing may crash,
// leak or read out of bounds.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "codecs/compress/BsPatch.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

namespace {

constexpr u64 kLimit = 1u << 20;

const u8* OldData() {
    static u8 data[4096];
    static bool ready = false;
    if (!ready) {
        const char text[] = "update section: proxy mail filter rule list\n";
        for (size_t i = 0; i < sizeof data; i++)
            data[i] = i < 2048 ? static_cast<u8>(text[i % (sizeof text - 1)]) : static_cast<u8>(i * 131 + 7);
        ready = true;
    }
    return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CMyStreamStaticBuffer oldStream(OldData(), 4096);
    CMyStreamStaticBuffer patch(data, size);
    CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    i32 rc = BsPatchStd(&oldStream, &out, &patch, kLimit);
    if (rc != 0 && rc != -1)
        abort();
    if (rc == -1 && out.GetSize() != 0)
        abort();
    if (rc == 0 && out.GetSize() > kLimit)
        abort();
    return 0;
}
