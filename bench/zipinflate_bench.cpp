// Our ZIP inflate against zlib's raw inflate on the same deflate streams
// (made by zlib at level 6): throughput in uncompressed bytes per second, for
// text-like data and for data with a share of random bytes.
#include "bench/BenchRatio.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "codecs/zip/ZipEntryReader.h"
#include "streams/stream/CMyStreamNull.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Appends random words until 8 MiB is reached, so the result can run up to 8 bytes over.
// randomShare is the percent chance of one random byte before each word: at 30, with words
// averaging 5.5 bytes, about 5% of the output is random. The fixed seed gives the same bytes on
// every run.
Bytes MakeInput(unsigned randomShare) {
    static const char* words[] = {"proxy ", "mail ", "gateway ", "filter ", "scan\n", "virus ", "the ", "of "};
    std::mt19937 rng(3);
    Bytes b;
    while (b.size() < (8u << 20)) {
        if (rng() % 100 < randomShare) b.push_back(static_cast<unsigned char>(rng()));
        const char* w = words[rng() % 8];
        b.insert(b.end(), w, w + strlen(w));
    }
    return b;
}

Bytes Deflate(const Bytes& in) {
    z_stream zs{};
    // Negative window bits make a raw stream with no zlib header or trailer; BM_ZlibInflate must
    // pass the same -15.
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case lets the single Z_FINISH call below complete the stream; the resize
    // then cuts the buffer to the bytes written.
    Bytes out(deflateBound(&zs, static_cast<uLong>(in.size())));
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

struct Sample {
    Bytes plain, packed;
};

// which must be 0 (words only) or 1 (30% share). Both plain texts are made on the first call, each
// packed form when its sample is first asked for; empty means not yet packed.
const Sample& GetSample(int which) {
    static Sample samples[2] = {{MakeInput(0), {}}, {MakeInput(30), {}}};
    Sample& s = samples[which];
    if (s.packed.empty()) s.packed = Deflate(s.plain);
    return s;
}

void BM_OurZipInflate(benchmark::State& state) {
    const Sample& s = GetSample(static_cast<int>(state.range(0)));
    ZipEntryReader reader;
    // One reader serves all iterations, so its Init and Free stay outside the timed loop.
    reader.Init(0);
    for (auto _ : state) {
        CMyStreamStaticBuffer in(s.packed.data(), s.packed.size());
        CMyStreamNull out;
        u32 crc, mode;
        i32 rc = reader.Extract(&in, &out, &crc, nullptr, s.plain.size(), s.packed.size(), 8, 0, 0, nullptr, 0,
                                &mode);
        if (rc != 0) state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(crc);
    }
    reader.Free();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.plain.size()));
}
BENCHMARK(BM_OurZipInflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ZlibInflate(benchmark::State& state) {
    const Sample& s = GetSample(static_cast<int>(state.range(0)));
    Bytes buf(65536);
    for (auto _ : state) {
        z_stream zs{};
        inflateInit2(&zs, -15);
        zs.next_in = const_cast<Bytef*>(s.packed.data());
        zs.avail_in = static_cast<uInt>(s.packed.size());
        int rc;
        uLong crc = crc32(0, nullptr, 0);
        // Each round refills the same 64 KiB buffer. Z_OK means there is more to come; the end of
        // the stream or any error leaves the loop, and the check below tells them apart.
        do {
            zs.next_out = buf.data();
            zs.avail_out = static_cast<uInt>(buf.size());
            rc = inflate(&zs, Z_NO_FLUSH);
            // The same work as ours: a CRC over the output.
            crc = crc32(crc, buf.data(), static_cast<uInt>(buf.size() - zs.avail_out));
        } while (rc == Z_OK);
        if (rc != Z_STREAM_END) state.SkipWithError("zlib inflate failed");
        inflateEnd(&zs);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.plain.size()));
}
BENCHMARK(BM_ZlibInflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

// These strings must match the registered benchmark names, so renaming either function means
// changing them here.
int main(int argc, char** argv) { return vxbench::RunWithRatios(argc, argv, {{"BM_OurZipInflate", "BM_ZlibInflate"}}); }
