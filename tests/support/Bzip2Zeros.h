#pragma once
// A bzip2 stream of many identical blocks of zero bytes, made by python's
// bz2 module: one block of 45,000,000 zeros is compressed once and repeated
// with the combined CRC recomputed, so a stream that decodes to gigabytes
// costs a few kilobytes and no long compression run.

#include <cstdint>
#include <string>

#include "support/CompressCorpus.h"
#include "support/SampleFiles.h"

namespace vxtest {

constexpr uint64_t kBzip2ZeroBlockBytes = 45000000;

// Bytes of the stream of `blocks` blocks (each kBzip2ZeroBlockBytes zeros);
// empty when python3 failed.
inline std::string Bzip2OfZeros(const TempDir& dir, int blocks) {
    static const char* const kScript = R"PY(
import bz2, sys
n, out = int(sys.argv[1]), sys.argv[2]
one = bz2.compress(b'\0' * 45000000, 9)
bits = ''.join(format(b, '08b') for b in one[4:])
block = format(0x314159265359, '048b')
end = format(0x177245385090, '048b')
stop = bits.rfind(end)
assert bits.startswith(block) and stop > 0
body = bits[:stop]
crc = int(body[48:80], 2)
combined = 0
for _ in range(n):
    combined = (((combined << 1) | (combined >> 31)) & 0xffffffff) ^ crc
s = body * n + end + format(combined, '032b')
s += '0' * (-len(s) % 8)
open(out, 'wb').write(one[:4] + int(s, 2).to_bytes(len(s) // 8, 'big'))
)PY";
    std::string script = dir.path() + "/zeros.py";
    std::string out = dir.path() + "/zeros.bz2";
    if (!WriteFileBytes(script, kScript)) return std::string();
    RunCapture(Python3() + " " + script + " " + std::to_string(blocks) + " " + out);
    return ReadFileBytes(out);
}

}  // namespace vxtest
