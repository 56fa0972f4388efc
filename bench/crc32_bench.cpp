// CRC-32 of the ZIP and gzip code (Crc32Update) against zlib's crc32 on
// pieces of 64 KiB, 4 KiB and 64 bytes.

#include "bench/BenchRatio.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "core/text/Checksum.h"

namespace {

// Both benchmarks read one 16 MiB buffer of generated bytes, which Data builds on its first call,
// before the timed loop, and then keeps. The benchmark argument sets the piece size, and the
// checksum is carried from piece to piece, so small pieces show the cost per call and large ones
// the bulk rate.
constexpr size_t kDataSize = 16u << 20;

const std::vector<u8>& Data() {
    static std::vector<u8> data = [] {
        std::vector<u8> d(kDataSize);
        u32 x = 777;
        for (auto& b : d) {
            x = x * 1103515245u + 12345u;
            // The top byte is used because the low bits of this generator repeat quickly; bit 0
            // merely alternates.
            b = static_cast<u8>(x >> 24);
        }
        return d;
    }();
    return data;
}

void BM_Vx_Crc32(benchmark::State& state) {
    const auto& data = Data();
    const size_t piece = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // The caller supplies the all-ones start value here, while zlib starts from 0 and inverts
        // inside crc32.
        u32 crc = 0xFFFFFFFFu;
        // The piece size must divide 16 MiB, since each call takes a full piece; 64 gives 262,144
        // calls.
        for (size_t pos = 0; pos < data.size(); pos += piece) crc = Crc32Update(data.data() + pos, piece, crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataSize);
}

void BM_Zlib_Crc32(benchmark::State& state) {
    const auto& data = Data();
    const size_t piece = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        uLong crc = crc32(0, nullptr, 0);
        for (size_t pos = 0; pos < data.size(); pos += piece)
            crc = crc32(crc, data.data() + pos, static_cast<uInt>(piece));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataSize);
}

}  // namespace

BENCHMARK(BM_Vx_Crc32)->Arg(65536)->Arg(4096)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib_Crc32)->Arg(65536)->Arg(4096)->Arg(64)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return vxbench::RunWithRatios(argc, argv, {{"BM_Vx_Crc32", "BM_Zlib_Crc32"}}); }
