#pragma once
// Shared by the cabinet decoder fuzz targets: an adapter that reads the
// fuzz input and counts (and drops) the output, and a driver that asks a
// decoder for output in a few requests of varying size.

#include <stdint.h>
#include <stdlib.h>

#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/cab/CUnCabIO.h"

class CabFuzzIO : public CUnCabIO {
public:
    i32 Write(CMyStream*, const void*, i32 count) override {
        written += u64(count);
        return count;
    }
    u64 written = 0;
};

// Asks for up to 4 requests whose sizes come from the seed; a decoder must
// never write more than it was asked for.
inline void DriveCabDecoder(CUnCabDecompress* decoder, CabFuzzIO* io, u8 seed) {
    constexpr i64 kLimit = 1 << 20;
    i64 asked = 0;
    for (int round = 0; round < 4; round++) {
        i64 count = round == 3 ? kLimit - asked : (i64(seed) + 1) * (round + 1) * 997;
        i32 rc = decoder->Decompress(count, (seed & 1) != 0);
        asked += count;
        if (io->written > u64(asked)) abort();
        if (rc != 0) {
            // A recorded failure stays (a read failure is not recorded).
            i32 again = decoder->Decompress(1, false);
            if (rc != -11 && again != rc) abort();
            return;
        }
    }
}
