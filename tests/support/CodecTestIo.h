#pragma once
// Test helpers for the compression codecs: in-memory sources and sinks with
// chosen read sizes and failures, raw inflate through zlib (an implementation
// independent of ours), file helpers and corpus data.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/text/SeqIo.h"

namespace vxtest {

using Bytes = std::vector<unsigned char>;

// Gives the bytes in reads of at most chunk bytes.
class MemSource : public CSeqRead {
public:
    explicit MemSource(const Bytes& data, size_t chunk = 1u << 30) : data_(data), chunk_(chunk) {}
    u32 Read(void* buf, u32 len) override {
        size_t n = std::min({static_cast<size_t>(len), chunk_, data_.size() - pos_});
        if (n) std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return static_cast<u32>(n);
    }

private:
    const Bytes& data_;
    size_t chunk_;
    size_t pos_ = 0;
};

// Collects what is written; after failAfter bytes it accepts nothing more.
class VecSink : public CSeqWrite {
public:
    explicit VecSink(size_t failAfter = SIZE_MAX) : failAfter_(failAfter) {}
    u32 Write(const void* data, u32 len) override {
        if (out.size() + len > failAfter_) return 0;
        const auto* p = static_cast<const unsigned char*>(data);
        out.insert(out.end(), p, p + len);
        writes++;
        return len;
    }
    Bytes out;
    size_t writes = 0;

private:
    size_t failAfter_;
};

// Inflates a raw deflate stream with zlib; false on any error or trailing
// garbage.
inline bool ZlibRawInflate(const Bytes& in, Bytes* out) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    out->clear();
    unsigned char buf[65536];
    int rc;
    do {
        zs.next_out = buf;
        zs.avail_out = sizeof(buf);
        rc = inflate(&zs, Z_NO_FLUSH);
        out->insert(out->end(), buf, buf + (sizeof(buf) - zs.avail_out));
    } while (rc == Z_OK);
    bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return ok;
}

inline u32 ZlibCrc(const Bytes& b) { return static_cast<u32>(crc32(0, b.data(), static_cast<uInt>(b.size()))); }

inline Bytes RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<unsigned char>(rng());
    return b;
}

inline Bytes TextBytes(size_t n) {
    static const char* words[] = {"proxy ", "mail ", "gateway ", "filter ", "scan\n", "the ", "of ", "virus "};
    std::mt19937 rng(7);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % 8];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    b.resize(n);
    return b;
}

inline bool WriteFile(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(f);
}

inline Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline u16 Le16(const Bytes& b, size_t at) { return static_cast<u16>(b[at] | b[at + 1] << 8); }
inline u32 Le32(const Bytes& b, size_t at) { return Le16(b, at) | static_cast<u32>(Le16(b, at + 2)) << 16; }
inline void Put16(Bytes* b, unsigned v) {
    b->push_back(static_cast<unsigned char>(v));
    b->push_back(static_cast<unsigned char>(v >> 8));
}
inline void Put32(Bytes* b, u32 v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

}  // namespace vxtest
