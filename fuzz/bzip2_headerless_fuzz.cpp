// libFuzzer target: the headerless (NSIS) bzip2 decoder over arbitrary
// bytes, with an output limit so that small inputs cannot make it write
// gigabytes. It must return one of its documented results and, with the
// limit reached, must not have produced more than the limit.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/compress/Bzip2HeaderlessDecoder.h"

namespace {

class MemorySource : public CSeqRead {
public:
    MemorySource(const uint8_t* data, size_t size) : m_data(data), m_left(size) {}
    u32 Read(void* buf, u32 len) override {
        // Small pieces make the decoder refill at odd places.
        u32 n = len < 7 ? len : 7;
        if (n > m_left) n = static_cast<u32>(m_left);
        if (n) memcpy(buf, m_data, n);
        m_data += n;
        m_left -= n;
        return n;
    }

private:
    const uint8_t* m_data;
    size_t m_left;
};

class CountingSink : public CSeqWrite {
public:
    u32 Write(const void*, u32 len) override {
        total += len;
        return len;
    }
    u64 total = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const u64 limit = 4u << 20;
    MemorySource source(data, size);
    CountingSink sink;
    i32 rc = Bzip2HeaderlessDecode(&source, &sink, limit);
    switch (rc) {
    case CBzip2HeaderlessDecoder::kStreamEnd:
    case CBzip2HeaderlessDecoder::kSequenceError:
    case CBzip2HeaderlessDecoder::kDataError:
    case CBzip2HeaderlessDecoder::kUnexpectedEnd:
    case CBzip2HeaderlessDecoder::kOutputLimit:
        break;
    default:
        abort();
    }
    if (sink.total > limit) abort();
    return 0;
}
