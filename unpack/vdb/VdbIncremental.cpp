// Making and merging incremental files of the database container. Sections
// are held in memory streams; patches are bsdiff's plain form, packed like
// any section.

#include "unpack/vdb/VdbIncremental.h"

#include <cstring>
#include <new>

#include "codecs/compress/BsDiff.h"
#include "codecs/compress/BsPatch.h"
#include "codecs/compress/UclBlockStream.h"
#include "streams/stream/CMyStreamBuf.h"
#include "unpack/vdb/VdbContainer.h"

namespace {

constexpr u32 kBlock = 32768;
// A patched section may not grow past this (the container counts in u32).
constexpr u64 kMaxSectionContent = 0x7fffffffu;

// One section held in memory during a make or a merge. data holds the stored bytes, except that a
// merge unpacks a patch there to its plain form. used marks a record already paired with a base
// section, so what stays unmarked is an addition or an unmatched change.
struct SectionRecord {
    VdbDirEntry entry{};
    CMyStreamBuf data{kBlock, CMyStreamBuf::kUnlimited, 0, 0, 0};
    bool used = false;
};

// A fixed array of records for one directory.
class SectionList {
public:
    ~SectionList() { delete[] m_items; }
    // Drops the old records and makes room for count new ones, which Add then hands out. A count
    // of 0 still allocates one record, so a null result means only that memory ran out.
    bool Reset(u32 count) {
        delete[] m_items;
        m_count = 0;
        m_items = new (std::nothrow) SectionRecord[count == 0 ? 1 : count];
        return m_items != nullptr;
    }
    // No bound is checked: the count given to Reset must cover every Add. The array never grows,
    // so returned pointers stay valid until the next Reset or the end of the list, which the order
    // arrays of both operations rely on.
    SectionRecord* Add() { return &m_items[m_count++]; }
    u32 Count() const { return m_count; }
    SectionRecord& operator[](u32 i) { return m_items[i]; }
    // Returns the first match in directory order and leaves marking it to the caller. When an id
    // repeats, a marked record is passed over and the next search finds the following one.
    SectionRecord* FindUnused(u16 id) {
        for (u32 i = 0; i < m_count; i++)
            if (!m_items[i].used && m_items[i].entry.id == id)
                return &m_items[i];
        return nullptr;
    }

private:
    SectionRecord* m_items = nullptr;
    u32 m_count = 0;
};

// Reads count directory entries from the stream's position into list; an
// entry whose bytes lie outside the file makes the directory unreadable.
bool ReadDirectory(CMyStream* stream, u32 count, u64 fileSize, SectionList* list) {
    // The product is taken in 64 bits and tested before anything is allocated, so a false count
    // cannot ask for more records than the file has room for: a 1800-byte file allows at most 100
    // entries.
    if (static_cast<u64>(count) * kVdbEntrySize > fileSize || !list->Reset(count))
        return false;
    for (u32 i = 0; i < count; i++) {
        SectionRecord* record = list->Add();
        if (!stream->ReadExact(&record->entry, kVdbEntrySize))
            return false;
        // A 32-bit sum could wrap: offset 0xFFFFFFF0 with size 0x20 would give 0x10 and pass. In
        // 64 bits it is 0x100000010 and is refused.
        if (static_cast<u64>(record->entry.offset) + record->entry.size > fileSize)
            return false;
    }
    return true;
}

// Copies the stored bytes of entry into target (emptied first) and checks
// them against the entry's size and checksum. 0 or 16.
i32 ReadStored(CMyStream* source, const VdbDirEntry& entry, CMyStreamBuf* target) {
    target->Clear();
    if (!source->SeekChecked(entry.offset, 0) || source->CopyTo(target, entry.size) != entry.size)
        return kVdbBadSection;
    u32 count = 0;
    u32 sum = target->ComputeCksum(&count);
    target->Seek(0, 0);
    return count == entry.size && sum == entry.checksum ? kVdbOk : kVdbBadSection;
}

// The plain content of a stored section: unpacked when the entry is packed.
i32 ReadPlain(CMyStream* source, const VdbDirEntry& entry, CMyStreamBuf* stored, CMyStreamBuf* plain) {
    // stored keeps the section's stored bytes after the call; the merge later hands them to the
    // packer as its reference.
    i32 rc = ReadStored(source, entry, stored);
    if (rc != kVdbOk)
        return rc;
    plain->Clear();
    if ((entry.flags & kVdbFlagPacked) == 0)
        return stored->CopyTo(plain, ~0ull) == entry.size ? kVdbOk : kVdbBadSection;
    bool ok = stored->UclUnpackTo(plain, kMaxSectionContent) >= 0;
    stored->Seek(0, 0);
    plain->Seek(0, 0);
    return ok ? kVdbOk : kVdbBadSection;
}

// Packs plain into record's stream and fills its entry (flags: packed).
bool PackInto(CMyStream* plain, SectionRecord* record, bool throttle, CMyStream* reference) {
    // The caller sets the id and WriteContainer the offset. Size, checksum and flags are set here,
    // so flag bits a caller wants beyond the packed one must be put in afterwards.
    record->data.Clear();
    if (reference != nullptr)
        reference->Seek(0, 0);
    u64 size = plain->GetSize();
    // Empty content skips the packer, since a result of 0 from it counts as failure. The entry
    // then has size 0 and no packed bit.
    if (size != 0 && UclPackStream(plain, &record->data, throttle, reference) == 0)
        return false;
    u32 count = 0;
    record->entry.checksum = record->data.ComputeCksum(&count);
    record->entry.size = count;
    record->entry.flags = count != 0 ? kVdbFlagPacked : 0;
    record->data.Seek(0, 0);
    return true;
}

// Writes header, entries (offsets assigned here) and stored bytes.
bool WriteContainer(CMyStream* output, const void* header, u32 headerSize, SectionRecord** records,
                    u32 count) {
    // The data follows the whole directory. After a 48-byte header with two entries the first
    // section starts at 48 + 36 = 84, and if it holds 100 bytes the second starts at 184. Offsets
    // count from the start of the header, not from the output's position.
    u64 offset = headerSize + static_cast<u64>(count) * kVdbEntrySize;
    for (u32 i = 0; i < count; i++) {
        records[i]->entry.offset = static_cast<u32>(offset);
        offset += records[i]->entry.size;
    }
    // The narrowed offsets above may have wrapped, but the 64-bit total is tested before the first
    // write, so such a directory is not written.
    if (offset > 0xFFFFFFFFull || output->Write(header, headerSize) != headerSize)
        return false;
    for (u32 i = 0; i < count; i++)
        if (output->Write(&records[i]->entry, kVdbEntrySize) != kVdbEntrySize)
            return false;
    for (u32 i = 0; i < count; i++) {
        records[i]->data.Seek(0, 0);
        if (records[i]->data.CopyTo(output, ~0ull) != records[i]->entry.size)
            return false;
    }
    return output->Flush() >= 0;
}

u64 StoredTotal(SectionRecord** records, u32 count) {
    u64 total = 0;
    for (u32 i = 0; i < count; i++)
        total += kVdbEntrySize + static_cast<u64>(records[i]->entry.size);
    return total;
}

} // namespace

i32 ReadVdbIncHeaderAs(CMyStream* stream, const void* incrementalMagic, VdbIncHeader* header) {
    u64 size = stream->GetSize();
    if (size == CMyStream::kSeekFailed || stream->Seek(0, 0) != 0 ||
        !stream->ReadExact(header, kVdbIncHeaderSize))
        return kVdbFormatError;
    // headerSize may exceed 48: the further bytes are skipped by the seek below, and the directory
    // starts after them.
    if (std::memcmp(header->magic, incrementalMagic, 8) != 0 || header->headerSize < kVdbIncHeaderSize ||
        header->headerSize > size || header->fileSize != size)
        return kVdbFormatError;
    return stream->SeekChecked(header->headerSize, 0) ? kVdbOk : kVdbFormatError;
}

// Pairs sections by id in base order: unmatched base sections become delete marks, pairs that
// differ become patches, and new sections left over are added whole. The results are built in
// memory and the output is touched only by WriteContainer at the end, so an earlier failure leaves
// it unwritten.
i32 MakeIncrementalVdbAs(const void* databaseMagic, const void* incrementalMagic, CMyStream* base,
                         CMyStream* next, CMyStream* output) {
    VdbHeader baseHeader, newHeader;
    if (ReadVdbHeaderAs(base, databaseMagic, &baseHeader) != kVdbOk ||
        ReadVdbHeaderAs(next, databaseMagic, &newHeader) != kVdbOk)
        return kVdbFormatError;
    if (baseHeader.kind != newHeader.kind)
        return kVdbKindMismatch;
    SectionList baseList, newList, out;
    if (!ReadDirectory(base, baseHeader.entryCount, baseHeader.fileSize, &baseList) ||
        !ReadDirectory(next, newHeader.entryCount, newHeader.fileSize, &newList))
        return kVdbFormatError;
    // Each base section and each new section yields at most one record, so the sum covers every
    // Add. It cannot overflow, as ReadDirectory limits either count to fileSize / 18, below 239
    // million.
    if (!out.Reset(baseList.Count() + newList.Count()))
        return kVdbCannotOpen;
    CMyStreamBuf stored(kBlock, CMyStreamBuf::kUnlimited, 0, 0, 0);
    CMyStreamBuf oldPlain(kBlock, CMyStreamBuf::kUnlimited, 0, 0, 0);
    CMyStreamBuf newPlain(kBlock, CMyStreamBuf::kUnlimited, 0, 0, 0);
    CMyStreamBuf patch(kBlock, CMyStreamBuf::kUnlimited, 0, 0, 0);
    for (u32 i = 0; i < baseList.Count(); i++) {
        const VdbDirEntry& old = baseList[i].entry;
        SectionRecord* match = newList.FindUnused(old.id);
        if (match == nullptr) {
            SectionRecord* mark = out.Add();
            mark->entry = VdbDirEntry{old.id, 0, 0, kVdbFlagDelete | kVdbFlagPacked, 0};
            continue;
        }
        match->used = true;
        // Equal size and checksum of the stored bytes count as unchanged, without comparing
        // content, and nothing is recorded. The merge copies a base section that has no entry in
        // the incremental file.
        if (match->entry.size == old.size && match->entry.checksum == old.checksum)
            continue;
        i32 rc = ReadPlain(base, old, &stored, &oldPlain);
        if (rc == kVdbOk)
            rc = ReadPlain(next, match->entry, &stored, &newPlain);
        if (rc != kVdbOk)
            return rc;
        patch.Clear();
        if (BsDiffPlain(&oldPlain, &newPlain, &patch) != 0)
            return kVdbCannotOpen;
        SectionRecord* record = out.Add();
        record->entry.id = old.id;
        if (!PackInto(&patch, record, false, nullptr))
            return kVdbCannotOpen;
    }
    for (u32 i = 0; i < newList.Count(); i++) {
        SectionRecord& added = newList[i];
        if (added.used || added.entry.size == 0)
            continue;
        i32 rc = ReadPlain(next, added.entry, &stored, &newPlain);
        if (rc != kVdbOk)
            return rc;
        SectionRecord* record = out.Add();
        record->entry.id = added.entry.id;
        if (!PackInto(&newPlain, record, false, nullptr))
            return kVdbCannotOpen;
        // Set after PackInto, which assigns the flags afresh and would wipe the add bit.
        record->entry.flags = kVdbFlagAdd | kVdbFlagPacked;
    }

    SectionRecord** order = new (std::nothrow) SectionRecord*[out.Count() + 1];
    if (order == nullptr)
        return kVdbCannotOpen;
    for (u32 i = 0; i < out.Count(); i++)
        order[i] = &out[i];
    VdbIncHeader header{};
    std::memcpy(header.magic, incrementalMagic, 8);
    header.headerSize = kVdbIncHeaderSize;
    header.fileSize = static_cast<u32>(kVdbIncHeaderSize + StoredTotal(order, out.Count()));
    header.kind = newHeader.kind;
    header.format = newHeader.format;
    header.reserved = newHeader.reserved;
    header.baseVersion = baseHeader.version;
    header.newVersion = newHeader.version;
    header.buildDate = newHeader.buildDate;
    header.buildTime = newHeader.buildTime;
    header.extra = newHeader.extra;
    header.entryCount = out.Count();
    bool ok = WriteContainer(output, &header, kVdbIncHeaderSize, order, out.Count());
    delete[] order;
    return ok ? kVdbOk : kVdbCannotOpen;
}

// Works in a fixed order: headers are checked, the incremental sections loaded and verified, the
// base sections walked, additions placed among them, and only then the output written. The result
// is assembled in memory, so an error before WriteContainer leaves the output untouched.
i32 ApplyIncrementalVdbAs(const void* databaseMagic, const void* incrementalMagic, CMyStream* base,
                          CMyStream* output, CMyStream* increment, bool throttle) {
    VdbIncHeader incHeader;
    VdbHeader baseHeader;
    i32 rc = ReadVdbIncHeaderAs(increment, incrementalMagic, &incHeader);
    if (rc != kVdbOk)
        return rc;
    if ((rc = ReadVdbHeaderAs(base, databaseMagic, &baseHeader)) != kVdbOk)
        return rc;
    if (incHeader.kind != baseHeader.kind)
        return kVdbKindMismatch;
    if (incHeader.baseVersion != baseHeader.version)
        return kVdbWrongBase;

    SectionList incList, baseList, out;
    if (!ReadDirectory(increment, incHeader.entryCount, incHeader.fileSize, &incList) ||
        !ReadDirectory(base, baseHeader.entryCount, baseHeader.fileSize, &baseList))
        return kVdbFormatError;
    CMyStreamBuf stored(kBlock, CMyStreamBuf::kUnlimited, 0, 0, 0);
    // Patches are unpacked to their plain form; added sections stay packed.
    for (u32 i = 0; i < incList.Count(); i++) {
        SectionRecord& record = incList[i];
        if (record.entry.size == 0)
            continue;
        // Flags 0x1 mean a packed patch, unpacked now; 0x40000001 means an added section, kept as
        // stored. A patch without the packed bit is already plain, so ReadStored is enough for it.
        bool isPatch = (record.entry.flags & (kVdbFlagAdd | kVdbFlagDelete)) == 0 &&
                       (record.entry.flags & kVdbFlagPacked) != 0;
        if (isPatch)
            rc = ReadPlain(increment, record.entry, &stored, &record.data);
        else
            rc = ReadStored(increment, record.entry, &record.data);
        if (rc != kVdbOk)
            return rc;
    }

    if (!out.Reset(baseList.Count() + incList.Count()))
        return kVdbCannotOpen;
    CMyStreamBuf packedBase(kBlock, CMyStreamBuf::kUnlimited, 0, 0, 0);
    CMyStreamBuf oldPlain(kBlock, CMyStreamBuf::kUnlimited, 0, 0, 0);
    CMyStreamBuf newPlain(kBlock, kMaxSectionContent, 0, 0, 0);
    for (u32 i = 0; i < baseList.Count(); i++) {
        const VdbDirEntry& old = baseList[i].entry;
        SectionRecord* change = incList.FindUnused(old.id);
        if (change != nullptr && (change->entry.flags & (kVdbFlagDelete | kVdbFlagAdd)) != 0) {
            // A delete mark is used up; an added section replaces the base
            // one and is placed with the other additions.
            if ((change->entry.flags & kVdbFlagDelete) != 0)
                change->used = true;
            continue;
        }
        SectionRecord* record = out.Add();
        record->entry = old;
        if (old.size == 0)
            continue;
        if (change == nullptr || (change->entry.size == old.size && change->entry.checksum == old.checksum)) {
            if (change != nullptr)
                change->used = true;
            // Unchanged sections are copied in stored form, without unpacking, but still verified,
            // so a damaged one stops the merge.
            if ((rc = ReadStored(base, old, &record->data)) != kVdbOk)
                return rc;
            // Only the packed bit of a copied section is kept.
            record->entry.flags &= kVdbFlagPacked;
            continue;
        }
        change->used = true;
        if ((rc = ReadPlain(base, old, &packedBase, &oldPlain)) != kVdbOk)
            return rc;
        newPlain.Clear();
        // Loading may have left the patch stream at its end, so it is rewound before it is read.
        change->data.Seek(0, 0);
        if (BsPatchPlain(&oldPlain, &newPlain, &change->data, kMaxSectionContent) != 0)
            return kVdbBadSection;
        // The stored base bytes serve as the packer's reference only when they are packed.
        // PackInto replaces the size, checksum and flags copied from the base entry, while the id
        // stays.
        bool basePacked = (old.flags & kVdbFlagPacked) != 0;
        if (!PackInto(&newPlain, record, throttle, basePacked ? &packedBase : nullptr))
            return kVdbCannotOpen;
        record->entry.flags = kVdbFlagPacked;
    }

    // A patch for a section the base lacks cannot make the new database:
    // the merge fails rather than write a database without that section.
    // Delete marks for such sections have nothing left to do.
    for (u32 i = 0; i < incList.Count(); i++)
        if (!incList[i].used && (incList[i].entry.flags & (kVdbFlagAdd | kVdbFlagDelete)) == 0)
            return kVdbNoSection;
    // Added sections go in id order among the others.
    u32 total = out.Count();
    for (u32 i = 0; i < incList.Count(); i++)
        if (!incList[i].used && (incList[i].entry.flags & kVdbFlagAdd) != 0)
            total++;
    SectionRecord** order = new (std::nothrow) SectionRecord*[total + 1];
    if (order == nullptr)
        return kVdbCannotOpen;
    u32 count = 0;
    for (u32 i = 0; i < out.Count(); i++)
        order[count++] = &out[i];
    for (u32 i = 0; i < incList.Count(); i++) {
        SectionRecord* added = &incList[i];
        if (added->used || (added->entry.flags & kVdbFlagAdd) == 0)
            continue;
        // Clearing the add bit turns 0x40000001 into 0x1, so the section enters the new database
        // as an ordinary one.
        added->entry.flags &= kVdbFlagPacked;
        u32 at = 0;
        // Stops at the first greater id, so an addition lands after those equal to it: 4 put into
        // 1, 4, 9 gives 1, 4, 4, 9. The base order is taken as it stands and is not sorted.
        while (at < count && order[at]->entry.id <= added->entry.id)
            at++;
        std::memmove(order + at + 1, order + at, (count - at) * sizeof order[0]);
        order[at] = added;
        count++;
    }

    // Only the magic survives from the base header; every other field is replaced below. The
    // header size is set to 44 because exactly that many bytes are written.
    VdbHeader header = baseHeader;
    header.kind = incHeader.kind;
    header.format = incHeader.format;
    header.reserved = incHeader.reserved;
    header.version = incHeader.newVersion;
    header.buildDate = incHeader.buildDate;
    header.buildTime = incHeader.buildTime;
    header.extra = incHeader.extra;
    header.headerSize = kVdbHeaderSize;
    header.entryCount = count;
    // Summed in 64 bits so that a result too long for the 32-bit fileSize field is refused before
    // the header is written.
    u64 fileSize = kVdbHeaderSize + StoredTotal(order, count);
    header.fileSize = static_cast<u32>(fileSize);
    bool ok = fileSize <= 0xFFFFFFFFull && WriteContainer(output, &header, kVdbHeaderSize, order, count);
    delete[] order;
    return ok ? kVdbOk : kVdbCannotOpen;
}

i32 ReadIncHeader(CMyStream* stream, VdbIncHeader* header) {
    return ReadVdbIncHeaderAs(stream, GetVdbIncrementalMagic(), header);
}

i32 MakeIncrementalVdb(CMyStream* base, CMyStream* next, CMyStream* output) {
    return MakeIncrementalVdbAs(GetVdbMagic(), GetVdbIncrementalMagic(), base, next, output);
}

i32 ApplyIncrementalVdb(CMyStream* base, CMyStream* output, CMyStream* increment, bool throttle) {
    return ApplyIncrementalVdbAs(GetVdbMagic(), GetVdbIncrementalMagic(), base, output, increment, throttle);
}
