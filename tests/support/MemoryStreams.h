#pragma once
// Test helpers: a growable in-memory stream filled from a byte vector, and
// the whole content of a stream as a byte vector.

#include <gtest/gtest.h>

#include <vector>

#include "streams/stream/CMyStreamBuf.h"

namespace testsupport {

using Bytes = std::vector<u8>;

// The content of s from position 0 to its end.
inline Bytes StreamBytes(CMyStream* s) {
    Bytes out(static_cast<size_t>(s->GetSize()));
    s->Seek(0, 0);
    if (!out.empty()) {
        EXPECT_TRUE(s->ReadExact(out.data(), static_cast<u32>(out.size())));
    }
    return out;
}

// An unbuffered CMyStreamBuf holding b, positioned at 0.
struct MemStream {
    CMyStreamBuf s{32768, CMyStreamBuf::kUnlimited, 0, 0, 0};
    explicit MemStream(const Bytes& b = {}) {
        if (!b.empty()) s.Write(b.data(), static_cast<u32>(b.size()));
        s.Seek(0, 0);
    }
};

}  // namespace testsupport
