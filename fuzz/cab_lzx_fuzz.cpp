// libFuzzer target: the LZX decoder of cabinet folders alone over
// arbitrary bytes; the first byte picks the window (15 to 21 bits) and
// whether the total output length is known.
// Output is requested in a few pieces (sizes from the first byte) up to
// 1 MiB. Nothing may crash, leak or read out of bounds, no more may be
// written than was asked for, and a recorded failure must stay.
#include <stddef.h>
#include <stdint.h>

#include "CabFuzzDecoder.h"
#include "unpack/cab/CUnCabLZX.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    CMyStreamStaticBuffer in(data + 1, size - 1);
    CabFuzzIO io;
    CUnCabLZX d;
    u64 outputLength = (data[0] & 0x80) != 0 ? u64(data[0]) << 9 : 0;
    if (!d.Init(&io, &in, nullptr, 15 + data[0] % 7, 0, 4096, outputLength)) return 0;
    DriveCabDecoder(&d, &io, data[0]);
    return 0;
}
