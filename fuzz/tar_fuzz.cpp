// libFuzzer target: arbitrary bytes as a tar archive: the header walk and the stored copy of every member, output capped at 1 MiB per
// item. Nothing may crash, leak, read out of bounds or write past the cap.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/tar/CUnpackTar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr u64 kLimit = 1u << 20;
    CMyStreamStaticBuffer in(data, size);
    CUnpackTar reader(&in);
    reader.m_userValue = kLimit;
    u64 count = 0;
    reader.Open(&count);
    for (u64 i = 0; i < count && i < 64; i++) {
        CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        u32 crc = 0, kind = 0;
        reader.Extract(i, &out, &crc, &kind);
        if (out.GetSize() > kLimit) abort();
    }
    return 0;
}
