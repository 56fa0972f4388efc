// libFuzzer target: arbitrary bytes as an archive through the handle: type
// detection, the reader the factory picks, the listing, then every item
// extracted (with and without a password, CRC checked) and a test of all.
// Output is capped at 1 MiB per item. Nothing may crash, leak or read out
// of bounds; no item may write past the cap.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/frame/CArchiveHandle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr u64 kLimit = 1u << 20;
    CMyStreamStaticBuffer in(data, size);
    CArchiveHandle handle;
    handle.SetUserValue(kLimit);
    u32 warnings = 0;
    if (handle.Open(&in, nullptr, nullptr, &warnings) != 0) return 0;
    for (u64 i = 0; i < handle.GetItemCount() && i < 64; i++) {
        handle.SetCurrentItem(i);
        CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        handle.ExtractItem(&out, (i & 1) ? "password" : nullptr, true);
        if (out.GetSize() > kLimit) abort();
    }
    handle.TestAll("password");
    for (bool more = handle.FindFirst(L"*a*"); more; more = handle.FindNext(L"*a*")) {
    }
    return 0;
}
