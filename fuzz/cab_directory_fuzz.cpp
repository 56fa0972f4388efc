// libFuzzer target: the cabinet reader. The first byte picks a cabinet at
// offset 0 or the search of the whole stream (a self-extractor); the rest is
// the file, listed and every item extracted (in order, then the first one
// again) under a 1 MiB cap. Nothing may crash, leak or read out of bounds,
// and no extraction may write more than the cap.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/cab/CUnpackCAB.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr u64 kLimit = 1u << 20;
    if (size == 0) return 0;
    CMyStreamStaticBuffer in(data + 1, size - 1);
    CUnpackCAB reader(&in);
    reader.SetStartOffset(data[0] & 1);
    reader.m_userValue = kLimit;
    u64 count = 0;
    reader.Open(&count);
    for (u64 i = 0; i <= count && i < 64; i++) {
        CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        u32 crc = 0, kind = 0;
        reader.Extract(i < count ? i : 0, &out, &crc, &kind);
        if (out.GetSize() > kLimit) abort();
    }
    return 0;
}
