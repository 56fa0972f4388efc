// libFuzzer target: arbitrary bytes through the RAR LZ decoders. Byte 0
// picks the method version (15, 20, 29, 36), bytes 1-2 the unpacked size;
// the rest is packed data, decoded once fresh and once more as the solid
// continuation of the first (refused with -38 when the first failed).
// A PPMd block asking for more model memory than the decoder grants ends
// with the no-memory result (108).
// Nothing may crash, leak or read out of
// bounds, and no decode may write more than the unpacked size.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/frame/ArchiveTypes.h"
#include "unpack/rar/RarDataIO.h"
#include "unpack/rar/RarUnpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const u8 kVersions[4] = {15, 20, 29, 36};
    u8 version = kVersions[data[0] & 3];
    u64 unpacked = u64(data[1]) | u64(data[2]) << 8;
    data += 3;
    size -= 3;
    // One window for the run: a decoder handed a window clears it itself,
    // where a fresh 4 MiB block per input (mapped, poisoned and quarantined
    // by ASan) took a quarter of the time.
    static u8* const window = static_cast<u8*>(malloc(kRarWindowSize));
    if (window == nullptr) return 0;
    CRAR_DataIO io;
    CRAR_Unpack unpack(&io, window);
    if (!unpack.Ready()) return 0;
    io.Bind(&unpack);
    CMyStreamStaticBuffer in(data, size);
    for (u64 index = 0; index < 2; index++) {
        RarItemState item{};
        item.archiveSolid = 1;
        item.flags = index != 0 ? 0x0010 : 0;
        item.version = version;
        item.method = 0x33;
        item.packedSize = size;
        item.unpackedSize = unpacked;
        item.solidIndex = index;
        if (!in.SeekChecked(0, 0)) return 0;
        CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        u32 crc = 0;
        i32 rc = io.ExtractItem(item, &in, &out, "", ~0ull, &crc);
        if (rc != 0 && rc != -33 && rc != kRarSolidOrder && rc != kUnpackNoMemory) abort();
        if (out.GetSize() > unpacked) abort();
    }
    return 0;
}
