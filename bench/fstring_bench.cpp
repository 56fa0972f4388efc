// Building a 1 MiB string byte by byte and in 100-byte pieces: FString (pool,
// then C heap) and FString_G against std::string.

#include "bench/BenchRatio.h"

#include <benchmark/benchmark.h>

#include <string>

#include "core/strings/FString.h"

namespace {

// Every pass starts with an empty string and reserves nothing, so the timing holds all the growth
// steps and the release at the end. The templates run the same loop for both FString classes,
// while std::string has its own copies because its methods are named differently. Main then pairs
// each FString row with the std::string row of the same append size.
constexpr u32 kTotal = 1 << 20;
constexpr u32 kPiece = 100;

template <class S>
void AppendBytes(benchmark::State& state) {
    for (auto _ : state) {
        S s;
        // The value wraps at 256, so zero bytes are appended as well.
        for (u32 i = 0; i < kTotal; ++i) s.AppendChar(static_cast<u8>(i));
        benchmark::DoNotOptimize(s.Data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}

template <class S>
void AppendPieces(benchmark::State& state) {
    char piece[kPiece];
    for (u32 i = 0; i < kPiece; ++i) piece[i] = static_cast<char>('a' + i % 26);
    for (auto _ : state) {
        S s;
        // The last piece passes the limit: 10,486 pieces make 1,048,600 bytes, while the rate
        // counts 1,048,576. The std::string loop does the same, so the comparison holds.
        for (u32 n = 0; n < kTotal; n += kPiece) s.Append(piece, kPiece);
        benchmark::DoNotOptimize(s.Data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}

void StdAppendBytes(benchmark::State& state) {
    for (auto _ : state) {
        std::string s;
        for (u32 i = 0; i < kTotal; ++i) s.push_back(static_cast<char>(i));
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}

void StdAppendPieces(benchmark::State& state) {
    char piece[kPiece];
    for (u32 i = 0; i < kPiece; ++i) piece[i] = static_cast<char>('a' + i % 26);
    for (auto _ : state) {
        std::string s;
        for (u32 n = 0; n < kTotal; n += kPiece) s.append(piece, kPiece);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}

}  // namespace

BENCHMARK(AppendBytes<FString>);
BENCHMARK(AppendBytes<FString_G>);
BENCHMARK(StdAppendBytes);
BENCHMARK(AppendPieces<FString>);
BENCHMARK(AppendPieces<FString_G>);
BENCHMARK(StdAppendPieces);

int main(int argc, char** argv) {
    // The names must be spelled as in the BENCHMARK lines, template argument included, since the
    // macro uses that text as the row's name.
    return vxbench::RunWithRatios(argc, argv,
                                  {{"AppendBytes<FString>", "StdAppendBytes"},
                                   {"AppendBytes<FString_G>", "StdAppendBytes"},
                                   {"AppendPieces<FString>", "StdAppendPieces"},
                                   {"AppendPieces<FString_G>", "StdAppendPieces"}});
}
