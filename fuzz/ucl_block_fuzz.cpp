// libFuzzer target for UCL block streams, packed sections of database files
// that arrive with updates (untrusted). The input is read as a block stream
// image into a bounded buffer, and its first bytes choose a raw UCL method
// and bit-buffer width for the safe decompressor on the rest. What unpacks
// must be the stream's total length; the packer's output of the input must
// unpack to the input again.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "codecs/compress/UclBlockStream.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

namespace {

constexpr u32 kCapacity = 1 << 20;
constexpr size_t kMaxRoundTrip = 4096;  // the packer works hard: small inputs only

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    static std::vector<u8> out(kCapacity);
    u32 length = static_cast<u32>(size);

    u32 total = UclUnpackBuffer(data, length, out.data(), kCapacity);
    if (total != 0 && (length < 4 || total != GetLeadWordIfComplete(data, length >= 5 ? 5 : 0))) abort();
    u32 offset = size > 0 ? data[0] * 64u : 0;
    u32 at = UclUnpackBufferAt(data, length, out.data(), offset, kCapacity);
    if (at != 0 && at != total) abort();

    if (size >= 2) {
        static const i32 kWidths[] = {8, 16, 32, 7};
        i32 method = data[0] % 4;  // 3: not a method
        i32 width = kWidths[data[1] % 4];
        u32 produced = data[1] & 0x80 ? 4096 : kCapacity;
        i32 rc = UclDecompress(method, width, data + 2, length - 2, out.data(), &produced);
        if ((method == 3 || width == 7) && rc != -2) abort();
        if (rc == 0 && produced > kCapacity) abort();
        u32 overlap = produced;
        if (length > 2) UclTestOverlap(method, width, data, 2, length - 2, &overlap);
    }

    if (size > 0 && size <= kMaxRoundTrip) {
        CMyStreamStaticBuffer source(data, size);
        CMyStreamBuf packed(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
        u32 written = UclPackStream(&source, &packed, false, nullptr);
        if (written == 0 || packed.GetSize() != written) abort();
        std::vector<u8> image(written);
        packed.Seek(0, 0);
        if (!packed.ReadExact(image.data(), written)) abort();
        if (UclUnpackBuffer(image.data(), written, out.data(), kCapacity) != length) abort();
        if (memcmp(out.data(), data, size) != 0) abort();
        CMyStreamStaticBuffer reference(image.data(), written);
        CMyStreamBuf again(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
        source.Seek(0, 0);
        if (UclPackStream(&source, &again, false, &reference) != written) abort();
    }
    return 0;
}
