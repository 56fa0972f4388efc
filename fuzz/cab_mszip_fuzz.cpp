// libFuzzer target: the MSZIP decoder of cabinet folders alone over
// arbitrary bytes (frames of "CK" and a deflate stream each).
// Output is requested in a few pieces (sizes from the first byte) up to
// 1 MiB. Nothing may crash, leak or read out of bounds, no more may be
// written than was asked for, and a recorded failure must stay.
#include <stddef.h>
#include <stdint.h>

#include "CabFuzzDecoder.h"
#include "unpack/cab/CUnCabZIP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    CMyStreamStaticBuffer in(data + 1, size - 1);
    CabFuzzIO io;
    CUnCabZIP d;
    if (!d.Init(&io, &in, nullptr, 4096, false)) return 0;
    DriveCabDecoder(&d, &io, data[0]);
    return 0;
}
