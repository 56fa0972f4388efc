// libFuzzer target: arbitrary bytes as RAR 2.9 data that starts with a
// PPMd block (the first byte gets the block bit), decoded fresh and then
// as a solid continuation. Byte 0 of the input picks the unpacked size
// (times 64). PPMd errors, escapes to LZ and filter definitions inside
// PPMd blocks are all reachable; nothing may crash or write more than the
// unpacked size.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/rar/RarDataIO.h"
#include "unpack/rar/RarUnpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 65536) return 0;
    u64 unpacked = u64(data[0]) * 64;
    u8* packed = static_cast<u8*>(malloc(size - 1));
    if (packed == nullptr) return 0;
    memcpy(packed, data + 1, size - 1);
    packed[0] |= 0x80;
    // Keep the model small: a memory byte above 7 becomes 7 (8 MiB).
    if ((packed[0] & 0x20) && packed[1] > 7) packed[1] = 7;
    // One window for the run: a decoder handed a window clears it itself,
    // where a fresh 4 MiB block per input (mapped, poisoned and quarantined
    // by ASan) took a quarter of the time.
    static u8* const window = static_cast<u8*>(malloc(kRarWindowSize));
    if (window == nullptr) return 0;
    CRAR_DataIO io;
    CRAR_Unpack unpack(&io, window);
    if (unpack.Ready()) {
        io.Bind(&unpack);
        CMyStreamStaticBuffer in(packed, size - 1);
        for (u64 index = 0; index < 2; index++) {
            RarItemState item{};
            item.archiveSolid = 1;
            item.flags = index != 0 ? 0x0010 : 0;
            item.version = 29;
            item.method = 0x33;
            item.packedSize = size - 1;
            item.unpackedSize = unpacked;
            item.solidIndex = index;
            if (!in.SeekChecked(0, 0)) break;
            CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
            u32 crc = 0;
            i32 rc = io.ExtractItem(item, &in, &out, "", ~0ull, &crc);
            if (rc != 0 && rc != -33 && rc != 108 && rc != kRarSolidOrder) abort();
            if (out.GetSize() > unpacked) abort();
        }
    }
    free(packed);
    return 0;
}
