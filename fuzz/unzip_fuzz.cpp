// libFuzzer target: arbitrary bytes straight into the ZIP reader (no type
// detection in front): listing, extraction of every item, the name probe,
// then removal of the first item and one addition on a writable copy.
// Nothing may crash, leak or read out of bounds; output stays under the cap.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/zip/CUnZip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr u64 kLimit = 1u << 20;
    CMyStreamStaticBuffer in(data, size);
    {
        CUnZip zip(&in, 0);
        zip.m_userValue = kLimit;
        u32 warnings = 0;
        zip.SetWarningWord(&warnings);
        u64 count = 0;
        zip.Open(&count);
        for (u64 i = 0; i < count && i < 64; i++) {
            CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
            u32 crc = 0, kind = 0;
            zip.Extract(i, &out, &crc, &kind);
            if (out.GetSize() > kLimit) abort();
        }
        const char* names[] = {"AndroidManifest.xml", "classes.dex"};
        zip.ContainsAllNames(names, 2);
    }
    CMyStreamBuf copy(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (size != 0) copy.Write(data, u32(size));
    CUnZip writer(&copy, 0);
    u64 count = 0;
    writer.Open(&count);
    if (count != 0) writer.DeleteItem(0, &count);
    CMyStreamStaticBuffer member(data, size < 512 ? size : 512);
    writer.AddItem(&member, L"added.bin", nullptr, nullptr, &count, 1);
    return 0;
}
