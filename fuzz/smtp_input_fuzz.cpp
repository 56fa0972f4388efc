// Client input of the SMTP receiver: the line reader over reads of every
// size, and the mail-path grammar. A line taken as ended by CR LF never
// holds a CR or LF, and an address taken never holds a control character
// or exceeds its limit.

#include <cstdlib>
#include <cstring>

#include "smtp/receiver/MailPath.h"
#include "smtp/receiver/SmtpLineReader.h"
#include "streams/stream/CMyStream.h"

namespace {

class ChunkStream : public CMyStream {
public:
    ChunkStream(const u8* data, size_t size, u32 chunk) : CMyStream(0, 0, 0), m_data(data), m_size(size), m_chunk(chunk) {}
    u32 RawRead(void* dst, u32 count) override {
        size_t n = m_size - m_pos;
        if (n > count) n = count;
        if (n > m_chunk) n = m_chunk;
        memcpy(dst, m_data + m_pos, n);
        m_pos += n;
        return static_cast<u32>(n);
    }
    u32 RawWrite(const void*, u32) override { return 0; }
    bool RawSetEnd() override { return false; }
    bool RawSeek(i64, u64*, u32) override { return false; }
    bool IsOpen() override { return true; }

private:
    const u8* m_data;
    size_t m_size;
    u32 m_chunk;
    size_t m_pos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size == 0) return 0;
    const u32 chunk = data[0] % 17 + 1;
    ChunkStream stream(data + 1, size - 1, chunk);
    SmtpLineReader reader(&stream);
    FString_G line;
    for (;;) {
        const SmtpLineReader::Result r = reader.ReadLine(line, 64);
        if (r == SmtpLineReader::kClosed) break;
        if (r != SmtpLineReader::kLine) continue;
        if (line.Length() > 64 || memchr(line.Data(), '\n', line.Length()) != nullptr ||
            memchr(line.Data(), '\r', line.Length()) != nullptr)
            abort();
        MailPath path;
        for (int mode = 0; mode < 2; ++mode) {
            if (!ParseMailPath(line.Data(), line.Length(), mode == 0, mode == 1, &path)) continue;
            if (path.address.Length() > kMailPathMax) abort();
            for (u32 i = 0; i < path.address.Length(); ++i)
                if (path.address.Data()[i] < 32 || path.address.Data()[i] > 126) abort();
        }
    }
    return 0;
}
