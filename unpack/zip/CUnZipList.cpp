// Listing of CUnZip: local headers first, the central directory for sizes
// that data descriptors hold, signature searches for everything damaged.
#include <cstdlib>
#include <cstring>

#include "streams/stream/CMyStream.h"
#include "unpack/zip/CUnZip.h"
#include "unpack/zip/ZipRecords.h"

namespace {

// A stream of this many bytes or fewer holds no member (an empty ZIP is 22).
constexpr u64 kMinArchiveSize = 67;
// LocateCentralDirectory looks for the end record in this many bytes at the end of the stream; one
// lying further forward is not found there.
constexpr u64 kDirectorySearchWindow = 16384;

}  // namespace

i32 CUnZip::Open(u64* count) {
    // The count is taken whatever List returns, so members found before a failure are still
    // reported.
    i32 rc = List(m_zipDataOffset);
    *count = GetItemCount();
    return rc;
}

// Tries three starting points in turn: a local header at start itself, the smallest local offset
// in the central directory, and the next local signature after start. The remembered failed
// searches are reset first because they hold only for the stream as it was during one listing.
i32 CUnZip::List(u64 start) {
    m_noCentralFrom = ~0ull;
    m_noEndRecord = false;
    m_streamSize = m_input->GetSize();
    // Too short for a member counts as an empty archive, not as an error.
    if (m_streamSize == CMyStream::kSeekFailed || m_streamSize <= kMinArchiveSize) return kUnpackOk;
    if (m_input->Seek(i64(start), 0) != start) return kUnpackReadError;
    u8 signature[4];
    if (m_input->ReadExact(signature, 4) && ZipLe32(signature) == kZipLocalSignature) return ScanFrom(start);
    i32 rc = kUnpackUnknownType;
    if (LocateCentralDirectory()) {
        rc = ReadCentralDirectory(m_directoryOffset);
        if (rc == kUnpackOk && m_cacheCount != 0) {
            // The cache is sorted: entry 0 holds the smallest local offset.
            u64 first = m_cache[0].LocalOffset() + u64(m_prefixDelta);
            // Headers are counted even when they yield no item. Only if none could be read at the
            // directory's offset does the signature search below get its turn.
            u64 read = 0;
            rc = ScanLocalHeaders(first, &read);
            if (read != 0) return rc;
        }
    }
    i64 next = FindNextLocalHeader(start);
    // With no signature left, the result of the directory attempt stands.
    return next >= 0 ? ScanFrom(u64(next)) : rc;
}

// Lists one run of local headers after another, so archives placed behind each other in one stream
// end up in one list.
i32 CUnZip::ScanFrom(u64 offset) {
    while (offset + 68 < m_streamSize) {
        u64 read = 0;
        i32 rc = ScanLocalHeaders(offset, &read);
        if (rc != kUnpackOk) return rc;
        u64 position = m_input->Seek(0, 1);
        // An unmoved position means that the last run read nothing, and trying again would give
        // the same.
        if (position == offset || position == CMyStream::kSeekFailed) return kUnpackOk;
        // Resume behind a header that could not be read (a truncated
        // archive), or behind the directory (where a further archive may
        // follow): either way a signature at the position itself is spent.
        i64 next = FindNextLocalHeader(position + 1);
        // The next start must lie beyond the current one; this is what makes the loop end.
        if (next < 0 || u64(next) <= offset) return kUnpackOk;
        offset = u64(next);
    }
    return kUnpackOk;
}

// Reads headers that follow each other directly until ReadLocalHeader refuses one, then looks for
// the central directory. The stream is left at the directory, or where the headers stopped if
// there is none; ScanFrom resumes from that position.
i32 CUnZip::ScanLocalHeaders(u64 offset, u64* headersRead) {
    *headersRead = 0;
    if (m_input->Seek(i64(offset), 0) != offset) return kUnpackReadError;
    // Shared by the whole run: once the directory fails to resolve one member, later ones go
    // straight to their descriptors instead of repeating the search.
    bool noDirectory = false;
    for (;;) {
        ZipLocalHeader header;
        bool valid = false;
        char name[kMaxNameBytes + 1];
        if (!ReadLocalHeader(&header, &valid, &noDirectory, kCurrentPosition, name, nullptr)) break;
        ++*headersRead;
        if (valid) {
            u64 resume = m_input->Seek(0, 1);
            AppendItemFromLocal(header, name);
            m_input->Seek(i64(resume), 0);
        }
    }
    if (*headersRead == 0) return kUnpackOk;
    u64 position = m_input->Seek(0, 1);
    // The directory normally begins where the headers stop. Otherwise the next central signature
    // ahead is taken.
    if (m_directoryOffset == 0 || m_directoryOffset != position) {
        if (!SeekCentralHeader()) {
            m_input->Seek(i64(position), 0);
            return kUnpackOk;
        }
        m_directoryOffset = m_input->Seek(0, 1);
    }
    if (m_warnings != nullptr) {
        // Needed only for comparing the counts, so the directory is not read for this when the
        // caller gave no warning word.
        if (m_cacheCount == 0) ReadCentralDirectory(m_directoryOffset);
        if (m_cacheCount != 0 && m_cacheCount != *headersRead) *m_warnings |= kZipWarnCountMismatch;
    }
    m_input->Seek(i64(m_directoryOffset), 0);
    if (GetStartOffset() != 0 && m_input->SkipPastBytes(kZipEndBytes, 4)) {
        u8 rest[18];
        u64 at = m_input->Seek(0, 1);
        // The position is behind the signature, with 18 fixed bytes and the comment to follow: a
        // signature at 1000 with a 10-byte comment gives 1004 + 18 + 10 = 1032.
        if (at != CMyStream::kSeekFailed && m_input->ReadExact(rest, 18)) m_endOffset = at + 18 + ZipLe16(rest + 16);
        m_input->Seek(i64(m_directoryOffset), 0);
    }
    return kUnpackOk;
}

// On true the stream stands where the next local header is expected; on false it is back where it
// was on entry. True with *valid unset means a header that counts and is passed over but is not
// listed. A caller's name buffer needs 256 bytes and its extra buffer 1024.
bool CUnZip::ReadLocalHeader(ZipLocalHeader* header, bool* valid, bool* noDirectory, u64 offset, char* name,
                             u8* extra) {
    *valid = false;
    u64 p = m_input->Seek(0, 1);
    if (p == CMyStream::kSeekFailed) return false;
    auto fail = [&]() {
        m_input->Seek(i64(p), 0);
        return false;
    };
    if (offset != kCurrentPosition) {
        if (m_input->Seek(i64(offset), 0) != offset) return fail();
    }
    u64 at = m_input->Seek(0, 1);
    u8 raw[kZipLocalSize];
    if (!m_input->ReadExact(raw, kZipLocalSize) || ZipLe32(raw) != kZipLocalSignature) return fail();
    header->position = at;
    header->flags = ZipLe16(raw + 6);
    header->method = ZipLe16(raw + 8);
    header->time = ZipLe16(raw + 10);
    header->date = ZipLe16(raw + 12);
    header->crc = ZipLe32(raw + 14);
    header->storedPacked = ZipLe32(raw + 18);
    header->size = ZipLe32(raw + 22);
    u32 nameLength = ZipLe16(raw + 26);
    header->extraLength = ZipLe16(raw + 28);
    u32 keep = 0;
    if (name != nullptr) {
        keep = nameLength < kMaxNameBytes ? nameLength : kMaxNameBytes;
        if (keep != 0 && !m_input->ReadExact(name, keep)) return fail();
        name[keep] = 0;
        header->nameLength = u16(keep);
    }
    if (!Skip(nameLength - keep)) return fail();
    if (m_warnings != nullptr && header->extraLength >= 32768) *m_warnings |= kZipWarnLongExtra;
    // The extra block is kept (its first 1024 bytes) for the caller and for
    // a ZIP64 field with the 64-bit sizes.
    u8 ownExtra[1024];
    if (extra == nullptr) extra = ownExtra;
    u32 extraKeep = header->extraLength < 1024 ? header->extraLength : 1024;
    if (extraKeep != 0 && !m_input->ReadExact(extra, extraKeep)) return fail();
    if (!Skip(header->extraLength - extraKeep)) return fail();
    // Either 32-bit size holding the marker means that the real value is in the ZIP64 field;
    // without a usable field the member's end is unknown, so the header is refused.
    if (header->storedPacked == kZip64Marker || header->size == kZip64Marker) {
        if (!ZipTakeZip64Extra(extra, extraKeep, &header->size, &header->storedPacked, nullptr)) return fail();
        header->zip64 = true;
    }
    bool encrypted = (header->flags & 1) != 0;
    u64 dataStart = m_input->Seek(0, 1);
    // Without flag bit 3 the header's own sizes hold, and skipping the packed data leads to the
    // next header.
    if ((header->flags & 8) == 0) {
        if (!Skip(header->storedPacked)) return fail();
        header->packedSize = header->storedPacked;
        // Only packedSize loses the 12 encryption bytes (100 becomes 88, 5 becomes 0).
        // storedPacked keeps the full length, which the skip above depends on.
        if (encrypted) header->packedSize = header->packedSize >= 12 ? header->packedSize - 12 : 0;
        *valid = true;
        return true;
    }
    // Sizes in a data descriptor: from the central directory when it has an
    // entry for this header, else from the descriptor in front of the next
    // local header.
    if (!*noDirectory && ResolveFromDirectory(header, dataStart)) {
        if (encrypted) header->packedSize = header->packedSize >= 12 ? header->packedSize - 12 : 0;
        *valid = true;
        return true;
    }
    *noDirectory = true;
    // Both resolvers seek from dataStart or other absolute positions, so it does not matter where
    // the failed directory attempt left the stream.
    if (!ResolveFromDescriptor(header, dataStart)) return fail();
    if (encrypted) header->packedSize = header->packedSize >= 12 ? header->packedSize - 12 : 0;
    *valid = header->crc != 0 && header->storedPacked != 0 && header->size != 0;
    return true;
}

// Fills in CRC and sizes from the central entry for this header and moves the stream behind the
// data and its descriptor. False sends the caller on to the descriptor search.
bool CUnZip::ResolveFromDirectory(ZipLocalHeader* header, u64 dataStart) {
    // Cache keys are declared offsets, so the prefix is taken off: with a delta of 4096, a header
    // at 4196 is looked up as 100.
    u64 key = header->position - u64(m_prefixDelta);
    const CentralEntry* entry = FindCentralEntry(key);
    if (entry == nullptr && m_cacheCount == 0 && LocateCentralDirectory() &&
        ReadCentralDirectory(m_directoryOffset) == kUnpackOk) {
        // Reading the directory may have changed m_prefixDelta, so the key is worked out again.
        key = header->position - u64(m_prefixDelta);
        entry = FindCentralEntry(key);
    }
    // The search for further directories starts here, and each round moves it behind the directory
    // just read, so it always goes forward.
    u64 from = m_input->Seek(0, 1);
    while (entry == nullptr) {
        // Perhaps another archive's directory lies ahead: read the next one.
        ClearCentralCache();
        if (m_input->Seek(i64(from), 0) != from || !SeekCentralHeader()) {
            // Back to zero, meaning not located, so that a later step does not rely on a directory
            // that failed to match.
            m_directoryOffset = 0;
            return false;
        }
        u64 found = m_input->Seek(0, 1);
        if (ReadCentralDirectory(found) != kUnpackOk) {
            m_directoryOffset = 0;
            return false;
        }
        m_directoryOffset = found;
        from = m_input->Seek(0, 1);
        key = header->position - u64(m_prefixDelta);
        entry = FindCentralEntry(key);
    }
    header->crc = ZipLe32(entry->raw + 16);
    header->storedPacked = entry->packed;
    header->size = entry->size;
    header->packedSize = header->storedPacked;
    // The descriptor has 8-byte sizes when either header needed ZIP64; taking the wrong width
    // would put the next header 8 bytes off.
    bool wide = header->zip64 || ZipLe32(entry->raw + 20) == kZip64Marker || ZipLe32(entry->raw + 24) == kZip64Marker;
    u64 next = dataStart + header->storedPacked + (wide ? kZip64DescriptorSize : kZipDescriptorSize);
    // An entry whose data would end beyond the stream is not believed.
    if (next > m_streamSize || m_input->Seek(i64(next), 0) != next) return false;
    return true;
}

// Finds the descriptor backwards, from the local header that follows it. The last member before
// the directory has no such header and cannot be resolved this way.
bool CUnZip::ResolveFromDescriptor(ZipLocalHeader* header, u64 dataStart) {
    // A member whose local header carried a ZIP64 field has 8-byte sizes in
    // its descriptor.
    u32 descriptorSize = header->zip64 ? kZip64DescriptorSize : kZipDescriptorSize;
    i64 next = FindNextLocalHeader(dataStart);
    // A signature nearer than this leaves no room for a descriptor in between.
    if (next < 0 || u64(next) < dataStart + descriptorSize) return false;
    u8 descriptor[kZip64DescriptorSize];
    u64 at = u64(next) - descriptorSize;
    // The descriptor's own signature is required too, so local header bytes that merely occur
    // inside packed data do not normally pass as the member's end.
    if (m_input->Seek(i64(at), 0) != at || !m_input->ReadExact(descriptor, descriptorSize) ||
        ZipLe32(descriptor) != kZipDescriptorSignature)
        return false;
    header->crc = ZipLe32(descriptor + 4);
    header->storedPacked = header->zip64 ? ZipLe64(descriptor + 8) : ZipLe32(descriptor + 8);
    header->size = header->zip64 ? ZipLe64(descriptor + 16) : ZipLe32(descriptor + 12);
    header->packedSize = header->storedPacked;
    return true;  // the stream stands at the next local header
}

// Finds the end record in the stream's tail, takes the directory offset from it and sets
// m_directoryOffset to the first central signature at or after that place. On false
// m_directoryOffset is unchanged.
bool CUnZip::LocateCentralDirectory() {
    if (m_noEndRecord) return false;
    u64 size = m_input->GetSize();
    // Anything smaller cannot hold one central header and an end record.
    if (size == CMyStream::kSeekFailed || size < kZipCentralSize + kZipEndSize) return false;
    u64 length = size - kZipCentralSize;
    if (length > kDirectorySearchWindow) length = kDirectorySearchWindow;
    u8* block = static_cast<u8*>(malloc(length));
    if (block == nullptr) return false;
    u64 from = size - length;
    bool ok = m_input->Seek(i64(from), 0) == from && m_input->ReadExact(block, u32(length));
    i64 at = ok ? FindEndOfCentralDirectory(block, length) : -1;
    u64 directorySize = at >= 0 ? ZipLe32(block + at + 12) : 0;
    u64 directoryOffset = at >= 0 ? ZipLe32(block + at + 16) : 0;
    // A ZIP64 locator right before the end record points at the ZIP64 end
    // record, which holds the 64-bit size and offset of the directory.
    u64 locatorAt = at >= i64(kZip64LocatorSize) ? u64(at) - kZip64LocatorSize : ~0ull;
    if (locatorAt != ~0ull && ZipLe32(block + locatorAt) == kZip64LocatorSignature) {
        u64 endAt = ZipLe64(block + locatorAt + 8);
        u8 end[kZip64EndSize];
        // If the ZIP64 end record cannot be reached or has another signature, the values of the
        // usual end record stay in use.
        if (endAt + kZip64EndSize <= size && m_input->Seek(i64(endAt), 0) == endAt &&
            m_input->ReadExact(end, kZip64EndSize) && ZipLe32(end) == kZip64EndSignature) {
            directorySize = ZipLe64(end + 40);
            directoryOffset = ZipLe64(end + 48);
        }
    }
    free(block);
    // Remembered only when the tail was really read; a failed read proves nothing about the
    // record.
    if (ok && at < 0) m_noEndRecord = true;
    if (at < 0 || size < directorySize || size < directoryOffset) return false;
    u64 target = GetStartOffset() + directoryOffset;
    // Searching on from the target also finds a directory that lies further back than declared, as
    // when data was put in front of the archive.
    if (m_input->Seek(i64(target), 0) != target || !SeekCentralHeader()) return false;
    m_directoryOffset = m_input->Seek(0, 1);
    return true;
}

// Adds entries to whatever the cache already holds and ends at the first other signature. Success
// needs an end record there, from which m_prefixDelta is set; on failure the entries already added
// stay and the delta is unchanged.
i32 CUnZip::ReadCentralDirectory(u64 offset) {
    if (m_input->Seek(i64(offset), 0) != offset) return kUnpackReadError;
    u8 raw[kZipCentralSize];
    for (;;) {
        // The signature is read alone because an end record may be shorter than a central header,
        // and a full read could run past the end of the stream.
        if (!m_input->ReadExact(raw, 4)) return kUnpackReadError;
        if (ZipLe32(raw) != kZipCentralSignature) break;
        if (!m_input->ReadExact(raw + 4, kZipCentralSize - 4)) return kUnpackReadError;
        u32 extraLength = ZipLe16(raw + 30), extraKeep = extraLength < 1024 ? extraLength : 1024;
        u8 extra[1024];
        // The name is passed over: the cache is searched by offset only.
        if (!Skip(ZipLe16(raw + 28)) || (extraKeep != 0 && !m_input->ReadExact(extra, extraKeep)) ||
            !Skip(u64(extraLength - extraKeep) + ZipLe16(raw + 32)))
            return kUnpackReadError;
        InsertCentralEntry(raw, extra, extraKeep);
    }
    // The ZIP64 end record holds the directory's 64-bit offset; the usual
    // end record follows its locator.
    if (ZipLe32(raw) == kZip64EndSignature) {
        u8 rest[kZip64EndSize - 4];
        if (!m_input->ReadExact(rest, sizeof(rest))) return kUnpackReadError;
        // The rest begins behind the 4-byte signature, so the offset field at byte 48 of the
        // record is at 44 here. A directory found at 9096 but declared at 5000 gives a delta of
        // 4096.
        m_prefixDelta = i64(offset - ZipLe64(rest + 44));
        return kUnpackOk;
    }
    if (ZipLe32(raw) != kZipEndSignature) return kUnpackUnknownType;
    u8 rest[18];
    if (!m_input->ReadExact(rest, 18)) return kUnpackReadError;
    m_prefixDelta = i64(offset) - i64(ZipLe32(rest + 12));
    return kUnpackOk;
}

// Returns the position of the first local signature at or after offset and leaves the stream on
// it, or -1. SkipPastBytes stops behind the match, hence the step back of 4.
i64 CUnZip::FindNextLocalHeader(u64 offset) {
    if (m_input->Seek(i64(offset), 0) != offset || !m_input->SkipPastBytes(kZipLocalBytes, 4)) return -1;
    u64 after = m_input->Seek(0, 1);
    if (after == CMyStream::kSeekFailed) return -1;
    m_input->Seek(i64(after - 4), 0);
    return i64(after - 4);
}

// Moves from the current position to the next central signature; on failure the position is kept.
bool CUnZip::SeekCentralHeader() {
    u64 from = m_input->Seek(0, 1);
    // If a search from 3000 found nothing, one from 5000 cannot either, so it fails without
    // reading the stream again.
    if (from == CMyStream::kSeekFailed || from >= m_noCentralFrom) return false;
    if (!m_input->SkipPastBytes(kZipCentralBytes, 4)) {
        m_noCentralFrom = from;
        m_input->Seek(i64(from), 0);
        return false;
    }
    u64 after = m_input->Seek(0, 1);
    m_input->Seek(i64(after - 4), 0);
    return true;
}
