// libFuzzer target: UnpackIfCompressed on arbitrary bytes, as database and
// update files arrive (untrusted). The answer must be the source (not
// compressed), the target holding at most the output limit, or a refusal.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "codecs/compress/UnpackIfCompressed.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

namespace {

constexpr u64 kLimit = 4u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    CMyStreamStaticBuffer source(data, size);
    CMyStreamBuf target(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    CMyStream* result = UnpackIfCompressed(&source, &target, kLimit);
    if (result == &source) {
        if (source.Seek(0, 1) != 0) abort();
    } else if (result == &target) {
        if (target.GetSize() > kLimit || target.Seek(0, 1) != 0) abort();
    } else if (result != nullptr) {
        abort();
    }
    return 0;
}
