// Our deflate encoder and gzip reader against zlib at level 6: throughput
// (bytes/second) and, for the encoders, the compressed size per input byte.
// The gzip readers run on text-like data (0) and on data with a third of
// random bytes (1).
#include "bench/BenchRatio.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "codecs/compress/CGzWrite.h"
#include "codecs/zip/CZipEncoder.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Text-like input: words from a small vocabulary with some random bytes.
const Bytes& Corpus() {
    // Built once, on the first call, from a fixed seed, so both encoders and later runs get the
    // same bytes. The last word may carry the size a few bytes past 8 MiB, so the benchmarks use
    // size() and not the constant.
    static Bytes data = [] {
        static const char* words[] = {"proxy ", "mail ", "gateway ", "filter ", "scan\n", "virus ", "the ", "of "};
        std::mt19937 rng(3);
        Bytes b;
        while (b.size() < (8u << 20)) {
            if (rng() % 16 == 0) b.push_back(static_cast<unsigned char>(rng()));
            const char* w = words[rng() % 8];
            b.insert(b.end(), w, w + strlen(w));
        }
        return b;
    }();
    return data;
}

// Hands out a buffer in order and returns 0 once it is used up. It keeps only a reference, so the
// buffer must outlive it, and it cannot rewind: each pass needs a new one.
class Source : public CSeqRead {
public:
    explicit Source(const Bytes& b) : b_(b) {}
    u32 Read(void* buf, u32 len) override {
        size_t n = std::min<size_t>(len, b_.size() - pos_);
        memcpy(buf, b_.data() + pos_, n);
        pos_ += n;
        return static_cast<u32>(n);
    }

private:
    const Bytes& b_;
    size_t pos_ = 0;
};

// Collects the compressed bytes so that their number can be read after the pass; it accepts every
// write in full.
class Sink : public CSeqWrite {
public:
    u32 Write(const void* data, u32 len) override {
        const auto* p = static_cast<const unsigned char*>(data);
        out.insert(out.end(), p, p + len);
        return len;
    }
    Bytes out;
};

void BM_OurDeflate(benchmark::State& state) {
    const Bytes& in = Corpus();
    // One encoder object serves all passes, so its allocation is not timed, but Init runs again
    // before each Compress.
    auto* enc = new CZipEncoder;
    size_t outSize = 0;
    for (auto _ : state) {
        enc->Init(CZipEncoder::kModeNone);
        enc->m_allowStoredEntry = false;
        Source src(in);
        Sink sink;
        // Room for the whole input up front keeps the vector from growing during the pass, as long
        // as the output is no larger than the input.
        sink.out.reserve(in.size());
        // 8 is the ZIP method number of deflate. It is passed by address, so it is set afresh for
        // each pass.
        u32 method = 8;
        enc->Compress(&src, &sink, &method, nullptr, nullptr, 0);
        outSize = sink.out.size();
    }
    delete enc;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    // Compressed size over input size: 0.25 would mean four input bytes per output byte, so lower
    // is better.
    state.counters["ratio"] = static_cast<double>(outSize) / static_cast<double>(in.size());
}
BENCHMARK(BM_OurDeflate)->Unit(benchmark::kMillisecond);

void BM_ZlibDeflate6(benchmark::State& state) {
    const Bytes& in = Corpus();
    // Sized for the worst case, so that the single deflate call with Z_FINISH can complete without
    // a loop for more output.
    Bytes out(compressBound(static_cast<uLong>(in.size())));
    size_t outSize = 0;
    for (auto _ : state) {
        z_stream zs{};
        // Negative window bits select raw deflate with a 32 KiB window, without zlib header or
        // checksum.
        deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        zs.next_in = const_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(in.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, Z_FINISH);
        outSize = zs.total_out;
        deflateEnd(&zs);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["ratio"] = static_cast<double>(outSize) / static_cast<double>(in.size());
}
BENCHMARK(BM_ZlibDeflate6)->Unit(benchmark::kMillisecond);

// Text-like data with about one random byte in three words.
const Bytes& BinaryCorpus() {
    static Bytes data = [] {
        static const char* words[] = {"proxy ", "mail ", "gateway ", "filter ", "scan\n", "virus ", "the ", "of "};
        std::mt19937 rng(5);
        Bytes b;
        while (b.size() < (8u << 20)) {
            // The eight words average 5.5 bytes, so a 30 percent chance per word makes about 5
            // percent of the bytes random.
            if (rng() % 100 < 30) b.push_back(static_cast<unsigned char>(rng()));
            const char* w = words[rng() % 8];
            b.insert(b.end(), w, w + strlen(w));
        }
        return b;
    }();
    return data;
}

const Bytes& GzInput(int which) { return which == 0 ? Corpus() : BinaryCorpus(); }

// The same gzip member (zlib level 6) for both readers; bytes are output bytes.
const Bytes& GzCorpus(int which) {
    static Bytes gz[2];
    // An empty slot means not yet made. The readers call this before their timed loop, so
    // compressing the input does not count. There is no lock, so the first call must not come from
    // several threads at once.
    if (gz[which].empty()) {
        const Bytes& in = GzInput(which);
        // The extra 32 bytes cover the gzip header and trailer, 18 bytes here, which are larger
        // than the zlib wrapping.
        Bytes out(compressBound(static_cast<uLong>(in.size())) + 32);
        z_stream zs{};
        // Adding 16 to the window bits makes zlib write a gzip wrapper in place of its own.
        deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        zs.next_in = const_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(in.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, Z_FINISH);
        out.resize(zs.total_out);
        deflateEnd(&zs);
        gz[which] = out;
    }
    return gz[which];
}

// Drops the decoded data but reports it as written, so that the reader is timed without the cost
// of storing output.
class NullSink : public CSeqWrite {
public:
    u32 Write(const void*, u32 len) override { return len; }
};

void BM_OurGzipReader(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const Bytes& gz = GzCorpus(which);
    for (auto _ : state) {
        NullSink sink;
        // A new reader for each pass, since each pass decodes the member from its first byte.
        CGzWrite w(&sink);
        // Pieces of 16 KiB, as a body comes off a connection.
        for (size_t at = 0; at < gz.size(); at += 16384) {
            u32 n = static_cast<u32>(std::min<size_t>(16384, gz.size() - at));
            w.Write(gz.data() + at, n);
        }
        // The results of the single writes are not looked at; the outcome of the whole member is
        // taken here.
        if (w.Finish() != kGzOk) state.SkipWithError("decode failed");
    }
    // Counts decoded bytes, not the compressed ones fed in, so the two inputs can be compared
    // although they compress differently.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * GzInput(which).size()));
}
BENCHMARK(BM_OurGzipReader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ZlibGzipReader(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const Bytes& gz = GzCorpus(which);
    // Reused for all output; each round overwrites the last, which matches the discarding sink of
    // our reader.
    Bytes out(65536);
    for (auto _ : state) {
        z_stream zs{};
        inflateInit2(&zs, 15 + 16);
        int rc = Z_OK;
        for (size_t at = 0; at < gz.size() && rc == Z_OK; at += 16384) {
            zs.next_in = const_cast<Bytef*>(gz.data() + at);
            zs.avail_in = static_cast<uInt>(std::min<size_t>(16384, gz.size() - at));
            do {
                zs.next_out = out.data();
                zs.avail_out = static_cast<uInt>(out.size());
                rc = inflate(&zs, Z_NO_FLUSH);
            } while (rc == Z_OK && zs.avail_out == 0);
        }
        // zlib returns Z_STREAM_END only after the gzip trailer's checksum and length have
        // matched, so a truncated member fails here too.
        if (rc != Z_STREAM_END) state.SkipWithError("zlib decode failed");
        inflateEnd(&zs);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * GzInput(which).size()));
}
BENCHMARK(BM_ZlibGzipReader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return vxbench::RunWithRatios(argc, argv,
                                  {{"BM_OurDeflate", "BM_ZlibDeflate6"}, {"BM_OurGzipReader", "BM_ZlibGzipReader"}});
}
