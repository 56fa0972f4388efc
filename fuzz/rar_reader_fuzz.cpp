// libFuzzer target: arbitrary bytes as a RAR archive: the block reader, the
// listing, then every item extracted (without and with a password, the
// header-encrypted walk included). Output is capped at 1 MiB per item.
// Nothing may crash, leak or read out of bounds; no item may write past the
// cap; results are the reader's own codes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/rar/CUnpackRar.h"

namespace {

bool KnownResult(i32 rc) {
    switch (rc) {
        case 0: case -2: case -3: case -8: case -18: case -24: case -25: case -33: case -38: case 108: return true;
        default: return false;
    }
}

void Run(const uint8_t* data, size_t size, const char* password) {
    constexpr u64 kLimit = 1u << 20;
    CMyStreamStaticBuffer in(data, size);
    CUnpackRar rar(&in);
    rar.SetPassword(password);
    rar.m_userValue = kLimit;
    u64 count = 0;
    i32 rc = rar.Open(&count);
    if (rc != 0 && rc != -2 && rc != -24) abort();
    for (u64 i = 0; i < count && i < 64; i++) {
        CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        u32 crc = 0, kind = 0;
        if (!KnownResult(rar.Extract(i, &out, &crc, &kind))) abort();
        if (out.GetSize() > kLimit) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run(data, size, nullptr);
    Run(data, size, "password");
    return 0;
}
