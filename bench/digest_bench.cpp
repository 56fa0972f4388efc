// Throughput of our message digests (CMsgDigest, on libcrypto's block
// functions) against OpenSSL's EVP interface on 64 MiB of data, per algorithm
// (0 MD5, 1 SHA-1, 2 SHA-256, 3 SHA-384, 4 SHA-512).

#include "codecs/digest/CMsgDigest.h"

#include "bench/BenchRatio.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

namespace {

// Each pass hashes the same generated buffer from start to end and finishes the digest, so setup
// and final padding are timed along with the block function. The benchmark argument is the
// algorithm number: CMsgDigest takes it directly in Init, and EvpFor maps it to the matching
// OpenSSL method, so the two numberings must stay in step for the rows to compare like with like.
constexpr size_t kDataSize = 64u << 20;
// Must divide kDataSize, because the loops always pass a full piece; 64 MiB gives 2,048 updates
// per pass.
constexpr size_t kPiece = 32768;  // the piece size of the stream digests

const std::vector<u8>& Data() {
    // Filled once by a fixed generator, so both sides hash identical bytes.
    static std::vector<u8> data = [] {
        std::vector<u8> d(kDataSize);
        u32 x = 12345;
        for (auto& b : d) {
            x = x * 1103515245u + 12345u;
            b = static_cast<u8>(x >> 24);
        }
        return d;
    }();
    return data;
}

const EVP_MD* EvpFor(int alg) {
    switch (alg) {
    case 0: return EVP_md5();
    case 1: return EVP_sha1();
    case 2: return EVP_sha256();
    case 3: return EVP_sha384();
    // Stands for 4, the last number of the registered range; any other number would also end up as
    // SHA-512.
    default: return EVP_sha512();
    }
}

void BM_Vx_Digest(benchmark::State& state) {
    const auto& data = Data();
    i32 alg = static_cast<i32>(state.range(0));
    for (auto _ : state) {
        CMsgDigest d;
        d.Init(alg);
        for (size_t pos = 0; pos < data.size(); pos += kPiece) d.Update(data.data() + pos, kPiece);
        d.Final();
        benchmark::DoNotOptimize(d.m_digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataSize);
}

void BM_OpenSsl_Digest(benchmark::State& state) {
    const auto& data = Data();
    const EVP_MD* md = EvpFor(static_cast<int>(state.range(0)));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLen = 0;
    for (auto _ : state) {
        // Starts a new digest in the same context, so its allocation stays outside the timing,
        // unlike the CMsgDigest object built in each pass.
        EVP_DigestInit_ex(ctx, md, nullptr);
        for (size_t pos = 0; pos < data.size(); pos += kPiece) EVP_DigestUpdate(ctx, data.data() + pos, kPiece);
        EVP_DigestFinal_ex(ctx, out, &outLen);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataSize);
}

}  // namespace

BENCHMARK(BM_Vx_Digest)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSsl_Digest)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return vxbench::RunWithRatios(argc, argv, {{"BM_Vx_Digest", "BM_OpenSsl_Digest"}}); }
