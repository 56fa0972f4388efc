// libFuzzer target: arbitrary bytes through explode. The first byte gives
// the general purpose flags (dictionary size, literal tree), the next two the
// uncompressed size; the rest is the compressed data. Nothing may crash, leak
// or read out of bounds; the result must be one explode can give; a decoded
// entry has exactly its uncompressed size.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "codecs/zip/ZipEntryReader.h"
#include "codecs/zip/ZipExplode.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    u16 flags = u16(data[0] & 6);
    u64 uncompressed = u64(data[1]) | u64(data[2]) << 8;
    data += 3;
    size -= 3;
    ZipEntryReader reader;
    reader.Init(0);
    CMyStreamStaticBuffer in(data, size);
    CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    u32 crc, mode;
    i32 rc = reader.Extract(&in, &out, &crc, nullptr, uncompressed, size, 6, flags, 0, nullptr, 0, &mode);
    reader.Free();
    if (rc < 0 || rc > kExplodeInputLeft) abort();
    if ((rc == 0 || rc == kExplodeInputLeft) && out.GetSize() != uncompressed) abort();
    if (out.GetSize() > uncompressed) abort();
    return 0;
}
