/*
 * Carries one item from the archive stream to the output stream. ExtractItem resets the per-item
 * state, sets up decryption, and then either copies stored data or runs the bound decoder, which
 * calls back into ReadPacked for input and WriteUnpacked for output. Both paths share the
 * packed-byte budget, the output limit and the checksum. The decoder's window and the expected
 * solid index outlive a call, so items of a solid sequence must be extracted in order.
 */
#include "unpack/rar/RarDataIO.h"

#include <cstdlib>
#include <cstring>

#include "core/sync/CrashGuard.h"
#include "core/text/Checksum.h"
#include "streams/stream/CMyStream.h"
#include "unpack/frame/ArchiveTypes.h"
#include "unpack/rar/RarCrypt.h"
#include "unpack/rar/RarUnpack.h"

namespace {

constexpr u32 kStoredPiece = 0x10000;
// Lies outside the accepted versions 13 to 36, so it can't be mistaken for the version of a real
// item.
constexpr u32 kAnyVersion = 254;  // a stored item started the sequence: any decoder may follow

}  // namespace

CRAR_DataIO::CRAR_DataIO() {}

// The decoder passed to Bind is borrowed and is not freed here.
CRAR_DataIO::~CRAR_DataIO() {
    explicit_bzero(m_password, sizeof(m_password));
    delete m_crypt;
}

u32 CRAR_DataIO::KeyDerivations() const { return m_crypt != nullptr ? m_crypt->DerivationCount() : 0; }

i32 CRAR_DataIO::ReadPacked(u8* buffer, u32 count) {
    if (count == 0) return 0;
    if (!m_archive.m_open) return -1;
    // Cutting the request to the item's remaining bytes keeps the decoder from reading into the
    // next block's header.
    u64 want = count < m_packedLeft ? count : m_packedLeft;
    if (want == 0) return 0;
    i32 got = m_archive.Read(buffer, u32(want));
    if (got < 0) return -1;
    m_packedLeft -= u32(got);
    if (m_decryptVersion != 0 && got > 0) {
        u32 n = u32(got);
        if (m_decryptVersion < 20) {
            // Version 15 alone takes mode 2; the others below 20 take mode 0.
            m_crypt->DecryptOld(buffer, n, m_decryptVersion == 15 ? 2 : 0);
        } else if (m_decryptVersion <= 28) {
            // Versions 21 to 28 are keyed for the older ciphers: they use
            // the RAR 2.0 block cipher, as version 20 does.
            for (u32 i = 0; i < n; i += 16) m_crypt->DecipherBlock20(buffer + i);
        } else {
            // Whole blocks are decrypted, so 20 bytes read touch 32 bytes of the buffer, while the
            // returned count stays 20. This is why callers must leave room up to the next multiple
            // of 16.
            m_crypt->DecryptCbc(buffer, (n + 15) & ~15u);
        }
    }
    return got;
}

bool CRAR_DataIO::WriteUnpacked(const u8* data, u32 count) {
    if (m_writeFailed || m_overflow) return false;
    // A piece that would pass the limit is refused whole, and the flag makes later calls fail too,
    // so nothing is written after a gap.
    if (m_outputCount + count > m_outputLimit) {
        m_overflow = true;
        return false;
    }
    if (m_output.m_stream->Write(data, count) != count) {
        m_writeFailed = true;
        return false;
    }
    m_outputCount += count;
    // Reached only after a full write, so the checksum covers exactly the bytes counted in
    // m_outputCount.
    m_checksum = m_item->oldFormat ? RotateSum16Update(data, count, m_checksum) : Crc32Update(data, count, m_checksum);
    return true;
}

i32 CRAR_DataIO::CopyStored() {
    u8* buffer = static_cast<u8*>(malloc(kStoredPiece + 16));
    if (buffer == nullptr) return kUnpackNoMemory;
    // In a solid archive later items may refer back to these bytes, so they must enter the
    // decoder's window even though nothing is decoded.
    bool feed = m_item->archiveSolid && m_unpack != nullptr;
    u64 due = m_item->unpackedSize;
    i32 rc = kUnpackOk;
    for (;;) {
        i32 got = ReadPacked(buffer, kStoredPiece);
        if (got <= 0) break;
        u32 n = u32(got);
        // Drops cipher padding: an item of 20 bytes stored in 32 packed ones writes 20. A size
        // with its top bit set counts as unknown, and the copy then runs until the packed data
        // ends.
        if (i64(due) >= 0 && n > due) n = u32(due);
        if (n == 0) break;
        if (!WriteUnpacked(buffer, n)) {
            rc = m_overflow ? kUnpackOverflow : kRarReadFailed;
            break;
        }
        if (feed) m_unpack->FeedWindow(buffer, n);
        if (i64(due) >= 0) due -= n;
    }
    free(buffer);
    return rc;
}

// Needs a bound decoder. Reads are error-tolerant only while it runs, and the flag is cleared
// after a crash as well as after a normal return.
i32 CRAR_DataIO::DecodeGuarded(u32 methodVersion, bool solid) {
    m_unpack->ClearFault();
    m_archive.m_tolerant = true;
    bool crashed = false;
    if (EnterCrashGuard() != 0) {
        crashed = true;
    } else {
        m_unpack->Decode(methodVersion, solid);
        LeaveCrashGuard();
    }
    m_archive.m_tolerant = false;
    // The library prints nothing: the caller logs the result.
    if (crashed || m_unpack->Fault()) return kUnpackDecodeError;
    if (m_unpack->NoMemory()) return kUnpackNoMemory;
    return kUnpackOk;
}

i32 CRAR_DataIO::ExtractItem(const RarItemState& item, CMyStream* archive, CMyStream* output, const char* password,
                             u64 outputLimit, u32* checksum) {
    m_item = &item;
    size_t length = strnlen(password != nullptr ? password : "", kRarMaxPassword);
    memcpy(m_password, password != nullptr ? password : "", length);
    m_password[length] = 0;
    m_archive = File(archive);
    m_output = File(output);
    m_outputLimit = outputLimit;
    m_outputCount = 0;
    m_writeFailed = m_overflow = false;
    m_checksum = item.oldFormat ? 0 : 0xFFFFFFFFu;

    bool encrypted = (item.flags & kRarFileEncrypted) != 0;
    m_decryptVersion = 0;
    if (encrypted && m_password[0] != 0) {
        m_decryptVersion = item.version;
        // Kept for later items, so its cache can spare them a key derivation.
        if (m_crypt == nullptr) m_crypt = new CRAR_Crypt();
        // Version 20 selects the older ciphers, 29 AES with the RAR 2.9 hash, and 36 AES with
        // plain SHA-1.
        m_crypt->SetKeys(m_password, (item.flags & kRarFileSalt) ? item.salt : nullptr, item.version > 35,
                         item.version <= 28);
    }
    m_packedLeft = item.packedSize;

    i32 rc;
    bool ran = false;
    if (encrypted && m_password[0] == 0) {
        rc = kUnpackBadPassword;
    } else if (item.version < 13 || item.version > 36) {
        rc = kUnpackUnknownMethod;
    } else if (item.flags & kRarFileSplitBefore) {
        rc = kUnpackDecodeError;
        ran = true;
    } else if (item.method == 0x30) {
        // The first item must not inherit the window of an earlier sequence, so the reset comes
        // before CopyStored feeds it.
        if (item.archiveSolid && item.solidIndex == 0 && m_unpack != nullptr) m_unpack->ResetAll();
        rc = CopyStored();
        ran = true;
        // A stored item keeps a solid sequence going (its bytes went into
        // the window), or starts a new one.
        if (item.archiveSolid && m_unpack != nullptr) {
            if (item.solidIndex == 0) {
                m_nextSolidIndex = 1;
                m_lastVersion = kAnyVersion;
            } else if (i64(item.solidIndex) == m_nextSolidIndex) {
                m_nextSolidIndex++;
            } else {
                // No listed index equals -1, so solid items are refused until an item that needs
                // no predecessor starts afresh.
                m_nextSolidIndex = -1;
            }
        }
    } else {
        m_unpack->SetUnpackedSize(item.unpackedSize);
        // Up to version 15 the archive's flag decides; newer items carry their own. Item 0 has no
        // predecessor and is never treated as solid.
        bool solid = (item.version <= 15 ? item.archiveSolid != 0 : (item.flags & kRarFileSolid) != 0) &&
                     item.solidIndex != 0;
        if (solid && (i64(item.solidIndex) != m_nextSolidIndex ||
                      (item.version != m_lastVersion && m_lastVersion != kAnyVersion))) {
            // The order state is left alone: with index 3 expected, a request for 5 fails here and
            // 3 can still be extracted.
            rc = kRarSolidOrder;
        } else {
            u32 methodVersion = item.version < 15 ? 15 : item.version;
            rc = DecodeGuarded(methodVersion, solid);
            ran = true;
            if (rc == kUnpackOk) {
                // The raw version is remembered, not methodVersion, because the order check above
                // compares raw versions.
                m_nextSolidIndex = i64(item.solidIndex) + 1;
                m_lastVersion = item.version;
            } else {
                m_nextSolidIndex = -1;
            }
            if (rc == kUnpackOk && m_overflow) rc = kUnpackOverflow;
            if (rc == kUnpackOk && m_writeFailed) rc = kRarReadFailed;
        }
    }
    explicit_bzero(m_password, sizeof(m_password));
    // An item continued in the next volume came out only in part; the
    // archiver stores the checksum of that part in this volume, so the part
    // alone would pass as the whole item.
    if (ran && rc == kUnpackOk && (item.flags & kRarFileSplitAfter)) rc = kUnpackDecodeError;

    // The CRC began at all ones and is inverted here, so an item without bytes yields 0.
    u32 sum = item.oldFormat ? (m_checksum & 0xFFFF) : ~m_checksum;
    *checksum = sum;
    // A wrong key turns the data into noise that may also make the decoder fail, so for encrypted
    // items a mismatch outranks the decoder's own result. For the others the caller has to compare
    // *checksum.
    if (ran && sum != item.fileCrc && encrypted && rc != kRarSolidOrder) return kUnpackBadPassword;
    if (!ran) *checksum = 0;
    return rc;
}
