// libFuzzer target: arbitrary bytes through the ZIP inflate (deflate or
// Deflate64, ZIP or NSIS stored blocks; chosen by the first byte) with a
// 4 MiB output limit. Nothing may crash, leak or read out of bounds; the
// result must be one inflate can give; output must stay under the limit;
// and where zlib also decodes the deflate stream completely, both must give
// the same bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <vector>

#include "codecs/zip/ZipEntryReader.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

namespace {

constexpr u64 kLimit = 4u << 20;

std::vector<u8> Content(CMyStream* s) {
    std::vector<u8> out(size_t(s->GetSize()));
    s->Seek(0, 0);
    if (!out.empty() && !s->ReadExact(out.data(), u32(out.size()))) abort();
    return out;
}

// zlib's raw inflate; false unless the stream ends exactly at the input's end.
bool ZlibInflate(const uint8_t* data, size_t size, std::vector<u8>* out) {
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    if (inflateInit2(&zs, -15) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = uInt(size);
    u8 buf[65536];
    int rc;
    do {
        zs.next_out = buf;
        zs.avail_out = sizeof(buf);
        rc = inflate(&zs, Z_NO_FLUSH);
        out->insert(out->end(), buf, buf + (sizeof(buf) - zs.avail_out));
    } while (rc == Z_OK && out->size() <= kLimit);
    bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool deflate64 = data[0] & 1;
    u8 nsis = (data[0] >> 1) & 1;
    data++;
    size--;
    ZipEntryReader reader;
    reader.Init(nsis);
    reader.SetOutputLimit(kLimit);
    CMyStreamStaticBuffer in(data, size);
    CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    u32 crc, mode;
    i32 rc = reader.Extract(&in, &out, &crc, nullptr, 0, size, deflate64 ? 9 : 8, 0, 0, nullptr, 0, &mode);
    reader.Free();
    if (rc != kZipOk && rc != kZipDataError && rc != kZipOutputTooLarge) abort();
    std::vector<u8> ours = Content(&out);
    if (ours.size() > kLimit) abort();
    if (rc == kZipOk && crc != u32(crc32(0, ours.data(), uInt(ours.size())))) abort();
    std::vector<u8> theirs;
    if (!deflate64 && !nsis && rc == kZipOk && ZlibInflate(data, size, &theirs) && theirs != ours) abort();
    return 0;
}
