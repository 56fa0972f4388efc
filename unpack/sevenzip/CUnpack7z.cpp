/*
 * Opens a 7z archive and hands single files of it to the decoder. Open reads the 32-byte start
 * header at m_startOffset, finds the main header through it or by scanning the tail of the stream,
 * and has ReadHeaderAt load and parse that header in memory. MapFiles then ties the parsed files
 * to folders and BuildItems lists them, so Extract has items to work on only after Open. An item
 * carries its file index as private data, because files without data get no item and the two
 * numberings differ. m_lastError carries the code of a failed folder set-up and rests at
 * kUnpackBadDirectory.
 */
#include "unpack/sevenzip/CUnpack7z.h"

#include <cstdlib>
#include <cstring>

#include "streams/stream/CMyStream.h"
#include "unpack/sevenzip/CMyStreamUnpack.h"
#include "unpack/sevenzip/SevenZipAes.h"
#include "unpack/sevenzip/SevenZipReader.h"

namespace {

const u8 kSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
constexpr u32 kRecoveryWindow = 500;

u64 Le64(const u8* p) {
    u64 v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

}  // namespace

CUnpack7z::CUnpack7z(CMyStream* input) : CUnpackT(input) {}

CUnpack7z::~CUnpack7z() {
    DestroyCachedChain();
    delete m_aes;
}

i32 CUnpack7z::TakeLastError() {
    i32 rc = m_lastError;
    m_lastError = kUnpackBadDirectory;
    return rc;
}

i32 CUnpack7z::ReadHeaderAt(u64 position, u64 size) {
    // The subtraction is reached only when position lies within the stream, so it cannot wrap. The
    // size cap also keeps the u32 cast below lossless.
    if (size == 0 || size > kMaxHeaderSize || position > m_streamSize || size > m_streamSize - position)
        return kUnpackBadDirectory;
    u8* data = static_cast<u8*>(malloc(size));
    if (data == nullptr) return kUnpackNoMemory;
    i32 rc = kUnpackBadDirectory;
    if (m_input->Seek(i64(position), 0) == position && m_input->ReadExact(data, u32(size))) {
        SevenZipReader r(data, size);
        rc = ReadHeader(&r, 0);
    }
    free(data);
    return rc;
}

i32 CUnpack7z::Open(u64* count) {
    *count = 0;
    u64 start = m_startOffset;
    m_streamSize = m_input->GetSize();
    u8 head[32];
    if (m_streamSize == CMyStream::kSeekFailed || m_input->Seek(i64(start), 0) != start ||
        !m_input->ReadExact(head, 32) || memcmp(head, kSignature, 6) != 0)
        return kUnpackBadDirectory;
    u32 startCrc = u32(head[8]) | u32(head[9]) << 8 | u32(head[10]) << 16 | u32(head[11]) << 24;
    u64 nextOffset = Le64(head + 12);
    u64 nextSize = Le64(head + 20);
    u32 nextCrc = u32(head[28]) | u32(head[29]) << 8 | u32(head[30]) << 16 | u32(head[31]) << 24;
    i32 rc;
    if (startCrc == 0 && nextOffset == 0 && nextSize == 0 && nextCrc == 0) {
        // The writer never finished the start header: look for the header
        // record near the end, trying the latest candidate first.
        u64 window = m_streamSize < kRecoveryWindow ? m_streamSize : kRecoveryWindow;
        u8 tail[kRecoveryWindow];
        u64 tailStart = m_streamSize - window;
        if (window < 2 || m_input->Seek(i64(tailStart), 0) != tailStart || !m_input->ReadExact(tail, u32(window)))
            return kUnpackBadDirectory;
        rc = kUnpackBadDirectory;
        // Starts at window - 2, since each test reads two bytes, and moves toward the front.
        // Candidates that would overlap the 32-byte start header are passed over.
        for (u64 pos = window - 1; pos-- > 0;) {
            bool candidate = (tail[pos] == 0x17 && tail[pos + 1] == 0x06) || (tail[pos] == 0x01 && tail[pos + 1] == 0x04);
            if (!candidate || tailStart + pos < start + 32) continue;
            rc = ReadHeaderAt(tailStart + pos, m_streamSize - tailStart - pos);
            if (rc == kUnpackOk) break;
            // Drop whatever the failed attempt parsed.
            m_main.packSizes.Reset(0);
            m_main.packStarts.Reset(0);
            m_main.folders.Reset(0);
            m_files.Reset(0);
        }
    } else {
        u64 position = start + 32 + nextOffset;
        // A sum that wrapped around comes out smaller than nextOffset.
        if (position < nextOffset) return kUnpackBadDirectory;
        if (start != 0) m_endOffset = position + nextSize;
        rc = ReadHeaderAt(position, nextSize);
    }
    if (rc == kUnpackOk && !MapFiles()) rc = kUnpackBadDirectory;
    if (rc == kUnpackOk && !BuildItems()) rc = kUnpackNoMemory;
    *count = GetItemCount();
    m_lastError = kUnpackBadDirectory;
    return rc;
}

i32 CUnpack7z::Extract(u64 index, CMyStream* output, u32* crc, u32* /*kind*/) {
    ZIPLIBITEM64* item = ItemAt(index);
    // BuildItems stores exactly four bytes, the u32 index into m_files.
    if (item == nullptr || item->privateLength != 4) return kUnpackOk;
    u32 fileIndex;
    memcpy(&fileIndex, item->privateData, 4);
    if (fileIndex >= m_files.Count()) return kUnpackOk;
    *crc = item->crc;
    return ExtractFile(fileIndex, output);
}
