// libFuzzer target: the first byte picks one of the small formats on the
// ZIP frame (gzip, LBR, DWC, EllTech and Inner Media volumes); the rest is
// the file, listed and every item extracted under a 1 MiB cap. Nothing may
// crash, leak or read out of bounds.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>

#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/zip/CUnDWC.h"
#include "unpack/zip/CUnGz.h"
#include "unpack/zip/CUnLBR.h"
#include "unpack/zip/CUnZipVolumes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr u64 kLimit = 1u << 20;
    if (size == 0) return 0;
    CMyStreamStaticBuffer in(data + 1, size - 1);
    std::unique_ptr<CUnZipVar> reader;
    switch (data[0] % 5) {
        case 0: reader.reset(new CUnGz(&in)); break;
        case 1: reader.reset(new CUnLBR(&in)); break;
        case 2: reader.reset(new CUnDWC(&in)); break;
        case 3: reader.reset(new CUnETMV(&in)); break;
        default: reader.reset(new CUnIMMV(&in)); break;
    }
    reader->m_userValue = kLimit;
    u64 count = 0;
    reader->Open(&count);
    for (u64 i = 0; i < count && i < 64; i++) {
        CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        u32 crc = 0, kind = 0;
        reader->Extract(i, &out, &crc, &kind);
        if (out.GetSize() > kLimit) abort();
    }
    return 0;
}
