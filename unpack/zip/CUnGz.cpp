#include "unpack/zip/CUnGz.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "streams/stream/CMyStream.h"
#include "unpack/zip/ZipRecords.h"

namespace {

constexpr u8 kFlagText = 0x01;
constexpr u8 kFlagHeaderCrc = 0x02;
constexpr u8 kFlagExtra = 0x04;
constexpr u8 kFlagName = 0x08;
constexpr u8 kFlagComment = 0x10;
constexpr u8 kFlagEncrypted = 0x20;

i32 ListGzip(CMyStream* in, char* name, u64* dataOffset, u8* flags, u32* crc, u32* size, u64* packed) {
    u8 header[10];
    if (in->Seek(0, 0) != 0 || !in->ReadExact(header, 10)) return kUnpackBadDirectory;
    *flags = header[3];
    if (*flags & kFlagEncrypted) return kUnpackFunctionNotSupported;
    if (*flags & kFlagExtra) {
        u8 length[2];
        if (!in->ReadExact(length, 2)) return kUnpackBadDirectory;
        u64 from = in->Seek(0, 1);
        u64 to = from + ZipLe16(length);
        if (in->Seek(i64(to), 0) != to) return kUnpackBadDirectory;
    }
    if (*flags & kFlagName) {
        if (!in->ReadCString(name, 261)) return kUnpackBadDirectory;
    }
    if (*flags & kFlagComment) {
        u8 byte;
        do {
            if (in->Read(&byte, 1) != 1) return kUnpackBadDirectory;
        } while (byte != 0);
    }
    if (*flags & kFlagHeaderCrc) {
        u8 crc16[2];
        if (!in->ReadExact(crc16, 2)) return kUnpackBadDirectory;
    }
    *dataOffset = in->Seek(0, 1);
    u64 total = in->GetSize();
    u8 trailer[8];
    if (total == CMyStream::kSeekFailed || total < *dataOffset + 8 || in->Seek(i64(total - 8), 0) != total - 8 ||
        !in->ReadExact(trailer, 8))
        return kUnpackBadDirectory;
    *crc = ZipLe32(trailer);
    *size = ZipLe32(trailer + 4);
    *packed = total - *dataOffset - 8;
    return kUnpackOk;
}

}  // namespace

i32 CUnGz::Open(u64* count) {
    // At most 260 name bytes and the terminating zero.
    char name[261] = "unnamed";
    u64 dataOffset = 0, packed = 0;
    u8 flags = 0;
    u32 crc = 0, size = 0;
    i32 rc = ListGzip(m_input, name, &dataOffset, &flags, &crc, &size, &packed);
    if (rc == kUnpackOk && !AppendMember(name, 8, crc, packed, size, dataOffset, 0x20, flags & kFlagText))
        rc = kUnpackNoMemory;
    *count = GetItemCount();
    return rc;
}

namespace {

// zlib copies the end of every output buffer into its 32 KiB window: a
// large output buffer keeps that copy a small share of the output.
constexpr u32 kGzipInput = 1u << 16;
constexpr u32 kGzipOutput = 1u << 20;

bool AllZero(const u8* p, u32 n) {
    for (u32 i = 0; i < n; i++)
        if (p[i] != 0) return false;
    return true;
}

// The inflate state and its buffers for one extraction.
struct GzipMembers {
    z_stream z;
    u8* in = nullptr;
    u8* out = nullptr;
    bool started = false;
    GzipMembers() { memset(&z, 0, sizeof(z)); }
    ~GzipMembers() {
        if (started) inflateEnd(&z);
        delete[] in;
        delete[] out;
    }
};

}  // namespace

i32 CUnGz::Extract(u64 index, CMyStream* output, u32* crc, u32* /*kind*/) {
    // zlib checks every member against its own trailer; the item's CRC
    // (the file's last bytes, perhaps padding) is no check of the whole.
    *crc = 0;
    if (ItemAt(index) == nullptr) return kUnpackDecodeError;
    if (m_input->Seek(0, 0) != 0) return kUnpackReadError;
    GzipMembers g;
    g.in = new (std::nothrow) u8[kGzipInput];
    g.out = new (std::nothrow) u8[kGzipOutput];
    if (g.in == nullptr || g.out == nullptr || inflateInit2(&g.z, 16 + MAX_WBITS) != Z_OK) return kUnpackNoMemory;
    g.started = true;
    u64 written = 0;
    bool inputEnded = false;
    for (;;) {
        if (g.z.avail_in == 0 && !inputEnded) {
            g.z.next_in = g.in;
            g.z.avail_in = m_input->Read(g.in, kGzipInput);
            inputEnded = g.z.avail_in == 0;
        }
        g.z.next_out = g.out;
        g.z.avail_out = kGzipOutput;
        int zrc = inflate(&g.z, Z_NO_FLUSH);
        u32 produced = kGzipOutput - g.z.avail_out;
        if (produced != 0) {
            if (written + produced > m_userValue) return kUnpackOverflow;
            if (output->Write(g.out, produced) != produced) return kUnpackWriteError;
            written += produced;
        }
        if (zrc == Z_STREAM_END) {
            // Another member, zero padding, or the end of the file.
            for (;;) {
                if (g.z.avail_in == 0) {
                    g.z.next_in = g.in;
                    g.z.avail_in = m_input->Read(g.in, kGzipInput);
                    if (g.z.avail_in == 0) return kUnpackOk;
                }
                if (g.z.next_in[0] != 0) break;
                if (!AllZero(g.z.next_in, g.z.avail_in)) return kUnpackDecodeError;  // zeros, then data
                g.z.avail_in = 0;
            }
            inflateReset(&g.z);  // anything but a member header fails there as damaged data
            continue;
        }
        if (zrc == Z_DATA_ERROR)
            return g.z.msg != nullptr && strcmp(g.z.msg, "incorrect data check") == 0 ? kUnpackBadCrc
                                                                                      : kUnpackDecodeError;
        if (zrc == Z_MEM_ERROR) return kUnpackNoMemory;
        if (zrc == Z_BUF_ERROR && inputEnded) return kUnpackDecodeError;  // the file ends inside a member
        if (zrc != Z_OK && zrc != Z_BUF_ERROR) return kUnpackDecodeError;
    }
}
