// Fuzzes the gzip reader: arbitrary bytes through CGzWrite, whole and in
// pieces whose sizes come from the input, with an output cap. Both feeds must
// agree on the result and the output.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/compress/CGzWrite.h"

namespace {

class Collect : public CSeqWrite {
public:
    u32 Write(const void* data, u32 len) override {
        const auto* p = static_cast<const u8*>(data);
        out.insert(out.end(), p, p + len);
        return len;
    }
    std::vector<u8> out;
};

constexpr u64 kLimit = 4u << 20;

i32 Run(const uint8_t* data, size_t size, size_t piece, std::vector<u8>* out) {
    Collect sink;
    CGzWrite w(&sink);
    w.SetOutputLimit(kLimit);
    size_t at = 0;
    while (at < size) {
        u32 n = u32(size - at < piece ? size - at : piece);
        if (w.Write(data + at, n) != n) break;
        at += n;
    }
    out->swap(sink.out);
    return w.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<u8> whole, pieces;
    i32 a = Run(data, size, size ? size : 1, &whole);
    size_t piece = size ? 1 + data[size - 1] % 97 : 1;
    i32 b = Run(data, size, piece, &pieces);
    if (whole.size() > kLimit || pieces.size() > kLimit) __builtin_trap();
    // An error may be seen a few bytes later in the piecewise run only when
    // the data has ended; results and complete outputs must agree.
    if (a != b || (a == kGzOk && whole != pieces)) __builtin_trap();
    return 0;
}
