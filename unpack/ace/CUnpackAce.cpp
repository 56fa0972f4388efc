/*
 * Lists the items of an ACE archive and unpacks them one at a time. Open walks the chain of
 * headers, brings their sizes to the 64-bit form and keeps a copy of each file header with its
 * item. Extract loads that copy into the shared AceState, gets a window and lets ExtractItem call
 * DecodeChunk until nothing more comes. The decoders fetch their input through the readPacked
 * callback, which leads back to ReadPacked and its count of packed bytes left. A solid item goes
 * on in the window the previous extraction left behind, so the order of extraction matters.
 */
#include "unpack/ace/CUnpackAce.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/text/Charset.h"
#include "core/text/Checksum.h"
#include "streams/stream/CMyStream.h"
#include "unpack/ace/AceDecode.h"
#include "unpack/ace/AceState.h"

namespace {

constexpr u32 kSearchSize = 2048;
constexpr u32 kFlagAddSize = 0x0001;
constexpr u32 kFlag64 = 0x0004;
constexpr u32 kFlagEncrypted = 0x4000;
constexpr u32 kFlagSolid = 0x8000;
constexpr u32 kFileHeaderFixed = 43;  // up to the name

u32 Le16(const u8* p) { return u32(p[0]) | u32(p[1]) << 8; }
u32 Le32(const u8* p) { return Le16(p) | Le16(p + 2) << 16; }
u64 Le64(const u8* p) { return u64(Le32(p)) | u64(Le32(p + 4)) << 32; }
void Put16(u8* p, u32 v) {
    p[0] = u8(v);
    p[1] = u8(v >> 8);
}
void Put64(u8* p, u64 v) {
    for (int i = 0; i < 8; i++) p[i] = u8(v >> (8 * i));
}

// Checks the header CRC (header[0] becomes 1 or 0) and widens 32-bit sizes
// to the 64-bit form: file headers of type 1 become type 3.
bool CheckHeader(u8* h) {
    // The size field counts from offset 4, so the header takes size + 4 bytes. Type is at 4, flags
    // at 5 and the packed size at 7.
    u32 size = Le16(h + 2);
    // Taken before the widening below, because the stored CRC covers the bytes as they were read.
    bool ok = (Crc32Update(h + 4, size, 0xFFFFFFFF) & 0xFFFF) == Le16(h);
    u32 flags = Le16(h + 5);
    if ((flags & kFlagAddSize) != 0 && size >= 11) {
        if (h[4] == 1) {
            // Both sizes are read first, as the wider packed size overwrites the old unpacked one.
            // Everything from offset 15 moves up by 8: with size 50, 39 bytes move and size
            // becomes 58.
            u64 packed = Le32(h + 7), unpacked = Le32(h + 11);
            memmove(h + 23, h + 15, size + 4 - 15);
            Put64(h + 7, packed);
            Put64(h + 15, unpacked);
            h[4] = 3;
            Put16(h + 2, size + 8);
            Put16(h + 5, flags | kFlag64);
        } else if ((flags & kFlag64) == 0) {
            // Other header types have one size to widen, so the rest moves by 4 bytes.
            u64 add = Le32(h + 7);
            memmove(h + 15, h + 11, size + 4 - 11);
            Put64(h + 7, add);
            Put16(h + 2, size + 4);
            Put16(h + 5, flags | kFlag64);
        }
    }
    Put16(h, ok ? 1 : 0);
    return ok;
}

}  // namespace

CUnpackAce::CUnpackAce(CMyStream* input) : CUnpackT(input), m_state(new AceState) {
    m_state->input = input;
    m_state->readPacked = [](void* reader, u8* dest, u32 count) {
        return static_cast<CUnpackAce*>(reader)->ReadPacked(dest, count);
    };
    m_state->reader = this;
    AceInitTables(m_state);
}

CUnpackAce::~CUnpackAce() {
    AceFreeState(m_state);
    delete m_state;
}

bool CUnpackAce::ReadHeader(u8* h) {
    AceState* s = m_state;
    // Skips the packed bytes that still lie between the last header and the next one. Open reads
    // none of them, so there this is the whole item.
    if (s->addSize != 0 && m_input->Seek(i64(s->addSize), 1) == CMyStream::kSeekFailed) return false;
    s->addSize = 0;
    s->headerPosition = m_input->Seek(0, 1);
    if (!m_input->ReadExact(h, 4)) return false;
    u32 size = Le16(h + 2);
    // The cap keeps the read, and the up to 8 bytes CheckHeader adds, within kAceHeaderBuffer.
    if (size == 0 || size > kAceHeaderMax || !m_input->ReadExact(h + 4, size)) return false;
    if (!CheckHeader(h)) return false;
    if ((Le16(h + 5) & kFlagAddSize) != 0) s->addSize = Le16(h + 2) >= 11 ? Le64(h + 7) : 0;
    return true;
}

bool CUnpackAce::FindMainHeader(u8* h) {
    if (m_startOffset != 0) {
        if (m_input->Seek(i64(m_startOffset), 0) != m_startOffset) return false;
    } else {
        u8 head[kSearchSize];
        if (m_input->Seek(0, 0) != 0) return false;
        u32 got = 0;
        // Read may return less than asked, so it is repeated until the buffer is full or the
        // stream ends.
        while (got < kSearchSize) {
            u32 n = m_input->Read(head + got, kSearchSize - got);
            if (n == 0) break;
            got += n;
        }
        const u8* sig = static_cast<const u8*>(memmem(head, got, "**ACE**", 7));
        // The signature stands at offset 7 of the main header, so a match at 519 puts the header
        // at 512. A match with fewer than 7 bytes before it cannot belong to one.
        if (sig == nullptr || sig - head < 7) return false;
        u64 at = u64(sig - head) - 7;
        if (m_input->Seek(i64(at), 0) != at) return false;
    }
    // Otherwise ReadHeader would skip ahead from the position just set.
    m_state->addSize = 0;
    // Size 10 reaches offset 13, the last byte of the signature.
    return ReadHeader(h) && Le16(h + 2) >= 10 && memcmp(h + 7, "**ACE**", 7) == 0;
}

i32 CUnpackAce::Open(u64* count) {
    std::unique_ptr<u8[]> h(new (std::nothrow) u8[kAceHeaderBuffer]);
    if (h == nullptr) return kUnpackNoMemory;
    if (!FindMainHeader(h.get())) {
        *count = 0;
        return kUnpackBadDirectory;
    }
    u64 end = 0;
    while (ReadHeader(h.get())) {
        // Type 1 file headers already arrive as 3. For a skipped header the next ReadHeader still
        // steps over its data.
        if (h[4] != 3) continue;
        u32 size = Le16(h.get() + 2);
        if (size + 4 < kFileHeaderFixed) continue;
        u32 nameLength = Le16(h.get() + 41);
        // The length is cut to what the header holds and then to the local buffer, so a false
        // value cannot read or write past either.
        if (nameLength > size + 4 - kFileHeaderFixed) nameLength = size + 4 - kFileHeaderFixed;
        if (nameLength > 255) nameLength = 255;
        char name[256];
        memcpy(name, h.get() + kFileHeaderFixed, nameLength);
        name[nameLength] = 0;
        wchar_t wide[256];
        if (MbsToWcs(wide, name, 256) == 0) wide[0] = 0;
        u32 attributes = Le32(h.get() + 27);
        u64 dataOffset = m_input->Seek(0, 1);
        ZIPLIBITEM64 item;
        item.crc = Le32(h.get() + 31);
        item.SetSizes(Le64(h.get() + 7), Le64(h.get() + 15), dataOffset);
        item.attributes = (attributes & 0x10) != 0 ? 0x10 : 0x20;
        item.internalAttributes = attributes;
        // Extract works from this widened copy and does not read the header again.
        AppendItemCopy(item, wide, h.get(), size + 4, nullptr);
        end = dataOffset + item.packedSize;
    }
    if (m_startOffset != 0) m_endOffset = end;
    *count = GetItemCount();
    return kUnpackOk;
}

i32 CUnpackAce::Extract(u64 index, CMyStream* output, u32* crc, u32* /*kind*/) {
    ZIPLIBITEM64* item = ItemAt(index);
    if (item == nullptr || item->privateData == nullptr || item->privateLength < kFileHeaderFixed ||
        m_input->Seek(i64(item->dataOffset), 0) != item->dataOffset)
        return kUnpackBadDirectory;
    AceState* s = m_state;
    memset(s->header, 0, kFileHeaderFixed);
    memcpy(s->header, item->privateData, item->privateLength);
    const u8* h = s->header;
    // Once allocated is set, a changed password is no longer taken over.
    if (!s->allocated && Password()[0] != 0) {
        s->cipher.SetPassword(Password());
        s->havePassword = true;
    }
    s->compression = h[35];
    u32 flags = Le16(h + 5);
    s->encrypted = (flags & kFlagEncrypted) != 0;
    s->solid = (flags & kFlagSolid) != 0;
    s->addSize = item->packedSize;
    // The low four bits of the word at 37 choose a window of 1 KiB to 32 MiB: 5 gives 15 bits, or
    // 32768 bytes. Other methods get the 1 KiB minimum.
    u32 needBits = (s->compression == 1 || s->compression == 2) ? 10 + (Le16(h + 37) & 15) : 10;
    i32 rc = AceAllocState(s, needBits);
    if (rc != kUnpackOk) return rc;
    // An i32 thrown while decoding ends up as the return code.
    try {
        rc = ExtractItem(output);
    } catch (i32 code) {
        rc = code;
    }
    s->extractedBefore = true;
    if (rc != kUnpackOk) return rc;
    *crc = s->crc;
    return kUnpackOk;
}

i32 CUnpackAce::ExtractItem(CMyStream* output) {
    AceState* s = m_state;
    s->crc = 0xFFFFFFFF;
    u32 windowSize = 1u << s->windowBits;
    // Half the window for 2 KiB to 8 MiB windows, otherwise 8 MiB: 64 KiB gives pieces of 32768
    // bytes.
    u32 piece = windowSize >= 1025 && windowSize <= 8388867 ? windowSize / 2 : 8388608;
    // A directory has no data; it succeeds with the CRC register at its start value.
    if ((Le32(s->header + 27) & 0x10) != 0) return kUnpackOk;
    i32 rc = StartItem();
    if (rc != kUnpackOk) return rc;
    // No decoder writes more than the item's size plus a match and the held
    // call bytes; while the piece exceeds that, a buffer of that size gives
    // every decoder the same room limits, and a small item does not take
    // the 8 MiB piece.
    constexpr u32 kSlack = 2 * 259 + 16;
    const u32 room = s->remaining < u64(piece) + 259 - kSlack ? u32(s->remaining) + kSlack : piece + 259;
    std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[room]);
    if (buffer == nullptr) return kUnpackNoMemory;
    u32 held = 0;
    u64 written = 0;
    for (;;) {
        u32 got = DecodeChunk(buffer.get() + held, room - held);
        if (got == 0 && held == 0) break;
        // Output goes out in pieces, and what exceeds one moves to the front for the next round.
        // With a piece of 32768 and 33000 bytes on hand, 232 are held.
        u32 have = held + got;
        u32 n = have < piece ? have : piece;
        // Checked before the write, so the output never grows past the limit.
        if (written + n > m_userValue) return kUnpackOverflow;
        if (output->Write(buffer.get(), n) != n) return kUnpackWriteError;
        written += n;
        held = have - n;
        memmove(buffer.get(), buffer.get() + n, held);
    }
    AceEndItem(s);
    return kUnpackOk;
}

i32 CUnpackAce::StartItem() {
    AceState* s = m_state;
    s->cipher.ResetChain();
    if (s->encrypted && !s->havePassword) return kUnpackBadPassword;
    s->crc = 0xFFFFFFFF;
    s->remaining = Le64(s->header + 15);
    if (s->compression == 1 || s->compression == 2) {
        if (s->windowBits < 10 + (Le16(s->header + 37) & 15)) return kUnpackBadDirectory;
        AceStartDecoder(s);
    }
    // The window position carries over just for a solid item that follows an earlier extraction.
    if (!s->solid || !s->extractedBefore) s->pos = 0;
    s->distanceIndex = 0;
    s->produced = 0;
    s->heldCount = 0;
    s->deltaWaiting = false;
    s->deltaSum = 0;
    return kUnpackOk;
}

u32 CUnpackAce::ReadPacked(u8* dest, u32 count) {
    AceState* s = m_state;
    u32 want = count;
    // Decryption works on whole 8-byte blocks: a request for 20 bytes reads 24, into the spill
    // buffer so that dest is not overrun.
    if (s->encrypted) want = (want + 7) & ~7u;
    if (want > s->addSize) want = u32(s->addSize);
    if (want == 0) return 0;
    std::unique_ptr<u8[]> spill;
    u8* target = dest;
    if (want > count) {
        spill.reset(new u8[want]);
        target = spill.get();
    }
    u32 got = 0;
    while (got < want) {
        u32 n = m_input->Read(target + got, want - got);
        if (n == 0) break;
        got += n;
    }
    s->addSize -= got;
    // A tail shorter than 8 bytes stays as it was read.
    if (s->encrypted && s->havePassword) s->cipher.Decrypt(target, got & ~7u);
    if (got > count) {
        memcpy(dest, target, count);
        got = count;
    }
    return got;
}

u32 CUnpackAce::DecodeChunk(u8* dest, u32 room) {
    AceState* s = m_state;
    u32 n = 0;
    switch (s->compression) {
        case 0: n = AceCopyStored(s, dest, room); break;
        case 1: n = AceDecodeLz77(s, dest, room); break;
        case 2: n = AceDecodeBlocked(s, dest, room); break;
        // An unknown method yields 0 bytes, which ends the item.
        default: break;
    }
    // Summed as decoded, so bytes ExtractItem holds back are counted once.
    s->crc = Crc32Update(dest, n, s->crc);
    return n;
}
