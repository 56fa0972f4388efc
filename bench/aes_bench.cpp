// Throughput of our AES against OpenSSL's EVP interface (which uses the
// processor's AES instructions where it has them) for the three uses of the
// archive code: single blocks, CBC decryption and counter mode.

#include "codecs/zip/Aes.h"

#include "bench/BenchRatio.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Compares the project's AES routines with EVP over buffers of the same size and content, with the
// same key. Each BM_Vx_ benchmark prepares its context and buffer outside the timed loop and has a
// BM_Evp_ twin that goes through RunEvp. The buffers are processed in place and not refilled, so
// each pass works on the previous pass's output; only speed is measured, and the results are not
// compared. main hands the name pairs to RunWithRatios.
constexpr size_t kBufSize = 64 * 1024;

// The 16 and 24 byte key sizes use the leading bytes of this array.
const u8 kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
                     0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const u8 kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::vector<u8> Buffer() {
    std::vector<u8> buf(kBufSize);
    // The cast keeps the low byte: i = 9 gives 286 - 256 = 30.
    for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<u8>(i * 31 + 7);
    return buf;
}

std::unique_ptr<CAesContext> MakeContext() {
    auto ctx = std::make_unique<CAesContext>();
    AesInitTables(ctx.get());
    return ctx;
}

void BM_Vx_EncryptBlocks(benchmark::State& state) {
    auto ctx = MakeContext();
    AesSetEncryptKey(ctx.get(), kKey, static_cast<u32>(state.range(0)));
    std::vector<u8> buf = Buffer();
    for (auto _ : state) {
        // One call for each 16-byte block, 4096 per pass, so call overhead is part of this figure,
        // while the EVP twin passes the whole buffer at once.
        for (size_t i = 0; i < buf.size(); i += 16) AesEncryptBlock(ctx.get(), AesKey(ctx.get()), &buf[i], &buf[i]);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufSize);
}

void BM_Vx_CbcDecrypt256(benchmark::State& state) {
    auto ctx = MakeContext();
    AesSetKey(ctx.get(), kKey, 32);
    AesSetIv(ctx.get(), kIv);
    std::vector<u8> buf = Buffer();
    for (auto _ : state) {
        // The last argument counts blocks, not bytes: 65536 / 16 = 4096.
        AesCbcDecrypt(ctx.get(), buf.data(), buf.size() / 16);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufSize);
}

void BM_Vx_Ctr256(benchmark::State& state) {
    auto ctx = MakeContext();
    AesSetEncryptKey(ctx.get(), kKey, 32);
    AesCtrReset(ctx.get());
    std::vector<u8> buf = Buffer();
    const size_t piece = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // The last piece may be short: pieces of 1000 leave 536 bytes, pieces of 15 leave 1.
        for (size_t pos = 0; pos < buf.size(); pos += piece)
            AesCtrCrypt(ctx.get(), &buf[pos], std::min(piece, buf.size() - pos));
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufSize);
}

// Runs one EVP cipher over the buffer in pieces of the given size.
void RunEvp(benchmark::State& state, const EVP_CIPHER* cipher, int enc, size_t piece) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr || EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, kIv, enc) != 1) {
        state.SkipWithError("EVP_CipherInit_ex failed");
        // EVP_CIPHER_CTX_free accepts null, so this covers both a failed allocation and a failed
        // initialisation.
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    // With padding on, CBC decryption would hold back the last block of an update, and the output
    // would no longer line up with the input in place.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<u8> buf = Buffer();
    for (auto _ : state) {
        for (size_t pos = 0; pos < buf.size(); pos += piece) {
            int outLen = 0;
            EVP_CipherUpdate(ctx, &buf[pos], &outLen, &buf[pos], static_cast<int>(std::min(piece, buf.size() - pos)));
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufSize);
    EVP_CIPHER_CTX_free(ctx);
}

void BM_Evp_EncryptBlocks(benchmark::State& state) {
    const EVP_CIPHER* c = state.range(0) == 16   ? EVP_aes_128_ecb()
                          : state.range(0) == 24 ? EVP_aes_192_ecb()
                                                 : EVP_aes_256_ecb();
    RunEvp(state, c, 1, kBufSize);
}

void BM_Evp_CbcDecrypt256(benchmark::State& state) {
    RunEvp(state, EVP_aes_256_cbc(), 0, kBufSize);
}

void BM_Evp_Ctr256(benchmark::State& state) {
    RunEvp(state, EVP_aes_256_ctr(), 1, static_cast<size_t>(state.range(0)));
}

}  // namespace

BENCHMARK(BM_Vx_EncryptBlocks)->Arg(16)->Arg(24)->Arg(32);
BENCHMARK(BM_Evp_EncryptBlocks)->Arg(16)->Arg(24)->Arg(32);
BENCHMARK(BM_Vx_CbcDecrypt256);
BENCHMARK(BM_Evp_CbcDecrypt256);
// Both twins need the same arguments, as the ratio is looked up by the name's suffix:
// BM_Vx_Ctr256/15 pairs with BM_Evp_Ctr256/15. 1000 and 15 are not multiples of 16, so pieces end
// inside a block.
BENCHMARK(BM_Vx_Ctr256)->Arg(kBufSize)->Arg(1000)->Arg(15);
BENCHMARK(BM_Evp_Ctr256)->Arg(kBufSize)->Arg(1000)->Arg(15);

int main(int argc, char** argv) {
    return vxbench::RunWithRatios(argc, argv,
                                  {{"BM_Vx_EncryptBlocks", "BM_Evp_EncryptBlocks"},
                                   {"BM_Vx_CbcDecrypt256", "BM_Evp_CbcDecrypt256"},
                                   {"BM_Vx_Ctr256", "BM_Evp_Ctr256"}});
}
