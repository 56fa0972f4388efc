/*
 * Keeps a signature database as an array of section streams, each packed or unpacked, and converts
 * between that and the container layout. Loading stores sections as they lie in the file; reading
 * or appending first unpacks the slot concerned, and saving packs the non-empty slots before it
 * lays out the directory. The name appenders keep two hash tables beside the streams, one from a
 * name to its offset and one from an alias to its index. Aliases have to be registered before the
 * first signature name is stored.
 */
#include "unpack/vdb/VdbDatabase.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/compress/UclBlockStream.h"
#include "core/text/Checksum.h"
#include "core/text/CodecChars.h"
#include "core/winport/ThreadClock.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"
#include "streams/stream/ReplaceFileWith.h"

namespace {

constexpr u32 kBlockSize = 32768;
// The name table starts small and doubles as names arrive: most databases
// hold few names, and every database made or loaded (updates, the engine's
// load) would otherwise clear and walk 128 Ki buckets.
constexpr u32 kNameBuckets = 1024;
constexpr u32 kAliasBuckets = 1024;

CMyStreamBuf* NewSectionStream() { return new CMyStreamBuf(kBlockSize, CMyStreamBuf::kUnlimited, 0, 0, 0); }

// Copies the bytes instead of casting the pointer, so a record may start at an unaligned address.
u32 ReadU32(const void* record, u32 offset) {
    u32 value;
    memcpy(&value, static_cast<const u8*>(record) + offset, 4);
    return value;
}

// Replaces the slot's stream by the conversion of its content into a new
// stream; an empty stream stays as it is.
bool Convert(VdbSectionSlot* slot, bool pack) {
    if (!slot->stream) return false;
    bool isPacked = (slot->flags & kVdbFlagPacked) != 0;
    if (isPacked == pack) return true;
    // The flag flips even for an empty stream, where it only records the form and there is nothing
    // to convert.
    slot->flags ^= kVdbFlagPacked;
    if (slot->stream->GetSize() == 0) return true;
    CMyStreamBuf* converted = NewSectionStream();
    slot->stream->Seek(0, 0);
    if (pack)
        UclPackStream(slot->stream, converted, false, nullptr);
    else
        slot->stream->UclUnpackTo(converted, CMyStreamBuf::kUnlimited);
    // A pointer obtained earlier from GetSection is no longer valid after this, so callers must
    // fetch it again once a slot has changed form.
    delete slot->stream;
    slot->stream = converted;
    converted->Seek(0, 0);
    return true;
}

} // namespace

bool VdbSectionSlot::Pack() { return Convert(this, true); }
bool VdbSectionSlot::Unpack() { return Convert(this, false); }

u32 VdbSectionSlot::Read(void* buffer, u32 length) {
    if (!stream) return 0;
    if (flags & kVdbFlagPacked) Unpack();
    return stream->Read(buffer, length);
}

// Sums the bytes in whichever form the stream holds, so a packed slot is compared by its packed
// bytes. Without a stream the result is the sum of zero bytes.
u32 VdbSectionSlot::Checksum() {
    if (!stream) return CksumBuffer(nullptr, 0);
    u32 sum = stream->ComputeCksum(nullptr);
    stream->Seek(0, 0);
    return sum;
}

VdbDatabase::VdbDatabase() : header{}, config(new CCfgTree()) {
    header.headerSize = kVdbHeaderSize;
    header.format = 256;
    m_names.Init(kNameBuckets, 1, ~0ull, -1);
    m_aliases.Init(kAliasBuckets, 1, ~0ull, -1);
}

VdbDatabase::~VdbDatabase() {
    delete config;
    for (VdbSectionSlot& slot : slots)
        delete slot.stream;
}

// Expects a fresh database: section bytes are appended to the slot's stream and the checksum
// covers that whole stream, so data already in a slot would be counted too.
i32 VdbDatabase::Load(CMyStream* stream) {
    u8 magic[8];
    u32 headerSize = 0;
    if (stream->Seek(0, 0) != 0 || !stream->ReadExact(magic, 8) || memcmp(magic, GetVdbMagic(), 8) != 0 ||
        !stream->ReadExact(&headerSize, 4))
        return kVdbFormatError;
    // A shorter header leaves the remaining fields zero. Of a longer one only the known fields are
    // read, and the seek to headerSize below steps over the rest.
    u32 take = headerSize < kVdbHeaderSize ? headerSize : kVdbHeaderSize;
    VdbHeader loaded{};
    if (stream->Seek(0, 0) != 0 || !stream->ReadExact(&loaded, take) || loaded.fileSize != stream->GetSize())
        return kVdbFormatError;
    header = loaded;
    if (stream->Seek(headerSize, 0) != headerSize) return kVdbFormatError;
    // Computed in 64 bits so that a huge entry count cannot wrap to a small product. The limit by
    // fileSize, already found equal to the stream's length, then bounds the allocation.
    u64 directoryBytes = static_cast<u64>(header.entryCount) * kVdbEntrySize;
    if (directoryBytes > header.fileSize) return kVdbFormatError;
    // malloc(0) may return null, which would pass for a failure, so an empty directory still asks
    // for one byte.
    VdbDirEntry* entries = static_cast<VdbDirEntry*>(malloc(directoryBytes ? directoryBytes : 1));
    if (!entries || !stream->ReadExact(entries, static_cast<u32>(directoryBytes))) {
        free(entries);
        return kVdbFormatError;
    }
    i32 rc = kVdbOk;
    for (u32 i = 0; rc == kVdbOk && i < header.entryCount; i++) {
        const VdbDirEntry& entry = entries[i];
        // Empty entries and ids outside the slot array are passed over without an error and
        // without a checksum test.
        if (entry.size == 0 || entry.id >= kVdbSlotCount) continue;
        VdbSectionSlot& slot = slots[entry.id];
        if (stream->Seek(entry.offset, 0) != entry.offset) {
            rc = kVdbFormatError;
            break;
        }
        if (!slot.stream) slot.stream = NewSectionStream();
        slot.stream->Seek(0, 2);
        if (stream->CopyTo(slot.stream, entry.size) != entry.size || slot.Checksum() != entry.checksum)
            rc = kVdbFormatError;
        slot.flags = entry.flags;
    }
    free(entries);
    return rc;
}

// Needs two passes because the directory precedes the data: the first packs and counts the slots,
// so sizes are final when the second assigns offsets. The slots stay packed afterwards.
i32 VdbDatabase::Save(CMyStream* output, bool listing) {
    memcpy(header.magic, GetVdbMagic(), 8);
    header.headerSize = kVdbHeaderSize;
    if (header.buildDate == 0) {
        SYSTEMTIME now;
        GetSystemTime(&now);
        header.buildDate = static_cast<u32>(now.wYear) << 16 | static_cast<u32>(now.wMonth) << 8 | now.wDay;
        // One byte each for minute and second, with the hour above them: 13:45:30 becomes
        // 0x000D2D1E.
        header.buildTime = static_cast<u32>(now.wHour) << 16 | static_cast<u32>(now.wMinute) << 8 | now.wSecond;
    }
    // A stream already in the slot, loaded or made by an earlier Save, takes precedence over the
    // tree.
    if (config->GetCount() > 0 && !slots[kVdbSectionConfig].stream) {
        slots[kVdbSectionConfig].stream = NewSectionStream();
        config->Save(slots[kVdbSectionConfig].stream, 0);
    }
    u32 count = 0;
    for (u32 id = 0; id < kVdbSlotCount; id++) {
        VdbSectionSlot& slot = slots[id];
        if (!slot.stream || slot.stream->GetSize() == 0) continue;
        count++;
        // Taken before packing, so that the listing shows the unpacked length first and the stored
        // length second.
        u64 before = (slot.flags & kVdbFlagPacked) ? UclGetTotalLength(slot.stream) : slot.stream->GetSize();
        slot.Pack();
        if (listing) {
            char name[64];
            printf("section %-12s size %9u/%9u\n", VdbSectionName(name, id), static_cast<u32>(before),
                   static_cast<u32>(slot.stream->GetSize()));
        }
    }
    header.entryCount = count;
    u64 start = output->Seek(0, 1);
    // Holds the place only: fileSize is known after the offsets are added up, and the header is
    // then written again at start.
    output->Write(&header, kVdbHeaderSize);
    // Offsets count from the container's start, not from the output's. With two sections of 100
    // and 50 stored bytes, the first lies right behind the header and two entries, the second 100
    // bytes later.
    u64 offset = kVdbHeaderSize + static_cast<u64>(kVdbEntrySize) * count;
    for (u32 id = 0; id < kVdbSlotCount; id++) {
        VdbSectionSlot& slot = slots[id];
        if (!slot.stream || slot.stream->GetSize() == 0) continue;
        VdbDirEntry entry;
        entry.id = static_cast<u16>(id);
        entry.size = static_cast<u32>(slot.stream->GetSize());
        entry.offset = static_cast<u32>(offset);
        entry.flags = slot.flags;
        entry.checksum = slot.Checksum();
        output->Write(&entry, kVdbEntrySize);
        offset += entry.size;
    }
    // Must visit the slots in the same order and with the same skip test as the directory loop, or
    // the offsets would point at other data.
    for (VdbSectionSlot& slot : slots) {
        if (!slot.stream || slot.stream->GetSize() == 0) continue;
        slot.stream->Seek(0, 0);
        slot.stream->CopyTo(output, ~0ull);
        slot.stream->Seek(0, 0);
    }
    header.fileSize = static_cast<u32>(offset);
    output->Seek(static_cast<i64>(start), 0);
    output->Write(&header, kVdbHeaderSize);
    output->Flush();
    return offset == output->GetSize() - start ? kVdbOk : kVdbCannotOpen;
}


i32 VdbDatabase::SaveToFile(const char* path, bool listing) {
    // Starts as a failure, so a callback that never ran still yields 3. A code from Save itself is
    // passed on, and a good Save that could not be put in place gives 3 as well.
    i32 rc = kVdbCannotOpen;
    bool ok = ReplaceFileWith(path, 0644, [&](CMyStream* out) {
        rc = Save(out, listing);
        return rc == kVdbOk;
    });
    return ok ? kVdbOk : rc != kVdbOk ? rc : kVdbCannotOpen;
}

CMyStream* VdbDatabase::GetSection(u32 id) {
    if (id >= kVdbSlotCount || !slots[id].stream || slots[id].stream->GetSize() == 0) return nullptr;
    slots[id].Unpack();
    slots[id].stream->Seek(0, 0);
    return slots[id].stream;
}

i32 VdbDatabase::AppendToSection(u32 id, const void* bytes, u32 length) {
    if (id >= kVdbSlotCount) return kVdbCannotOpen;
    VdbSectionSlot& slot = slots[id];
    if (!slot.stream) slot.stream = NewSectionStream();
    slot.Unpack();
    slot.stream->Seek(0, 2);
    return slot.stream->Write(bytes, length) == length || length == 0 ? kVdbOk : kVdbCannotOpen;
}

i32 VdbDatabase::CopyIntoSection(u32 id, CMyStream* source) {
    if (id >= kVdbSlotCount) return kVdbCannotOpen;
    VdbSectionSlot& slot = slots[id];
    if (!slot.stream) slot.stream = NewSectionStream();
    slot.Unpack();
    slot.stream->Seek(0, 2);
    source->Seek(0, 0);
    u64 size = source->GetSize();
    return source->CopyTo(slot.stream, ~0ull) == size ? kVdbOk : kVdbCannotOpen;
}

bool VdbDatabase::AddAliasName(const char* prefix) {
    if (m_aliases.Find(prefix)) return true;
    if (slots[kVdbSectionNames].stream && slots[kVdbSectionNames].stream->GetSize() > 0) return false;
    if (m_aliasCount >= kVdbMaxAliases) return false;
    // The index is stored in the pointer itself. Index 0 becomes a null value, so lookups must
    // test the entry and not its value.
    if (!m_aliases.Set(prefix, reinterpret_cast<void*>(static_cast<uintptr_t>(m_aliasCount)), 0)) return false;
    AppendToSection(kVdbSectionAliases, prefix, static_cast<u32>(strlen(prefix)) + 1);
    m_aliasCount++;
    return true;
}

// The table is keyed by the cut name before alias replacement, so two long names that agree in
// their first 63 characters share one offset.
u32 VdbDatabase::AddSignatureName(const char* fullName, bool* found) {
    char name[kVdbMaxSignatureName + 1];
    snprintf(name, sizeof name, "%s", fullName);
    if (CMyHashTable::Entry* e = m_names.Find(name)) {
        if (found) *found = true;
        return static_cast<u32>(reinterpret_cast<uintptr_t>(e->value));
    }
    VdbSectionSlot& slot = slots[kVdbSectionNames];
    if (!slot.stream) slot.stream = NewSectionStream();
    // Offsets refer to unpacked text, so this has to come before the size is taken as the new
    // name's position.
    slot.Unpack();
    u32 offset = static_cast<u32>(slot.stream->GetSize());
    m_names.Set(name, reinterpret_cast<void*>(static_cast<uintptr_t>(offset)), 0);
    if (found) *found = false;

    // The longest dotted prefix (over two characters) that is an alias is
    // replaced by the alias index in two Base64 digits.
    char stored[kVdbMaxSignatureName + 8];
    snprintf(stored, sizeof stored, "%s", name);
    char prefix[kVdbMaxSignatureName + 1];
    memcpy(prefix, name, sizeof prefix);
    // Each pass cuts at the last dot left. For "Win.Trojan.Agent" with only "Win" registered,
    // "Win.Trojan" is tried first, then "Win" matches and "Trojan.Agent" remains as the tail.
    for (char* dot; (dot = strrchr(prefix, '.')) != nullptr;) {
        *dot = 0;
        CMyHashTable::Entry* alias = m_aliases.Find(prefix);
        if (alias && strlen(prefix) > 2) {
            u32 index = static_cast<u32>(reinterpret_cast<uintptr_t>(alias->value));
            // Index 70 gives the digits 1 and 6. The distance to the dot is the same in prefix and
            // name, which is why it can index the uncut name.
            snprintf(stored, sizeof stored, "%c%c.%s", kBase64Alphabet[index / 64 % 64], kBase64Alphabet[index % 64],
                     name + (dot - prefix) + 1);
            break;
        }
    }
    AppendToSection(kVdbSectionNames, stored, static_cast<u32>(strlen(stored)) + 1);
    return offset;
}

// Head and data must be contiguous in memory: a 24-byte head whose length field says 10 appends 34
// bytes.
void VdbDatabase::AppendHeadAndData(u32 id, const void* record, u32 headSize) {
    AppendToSection(id, record, headSize + ReadU32(record, 20));
}

void VdbDatabase::AddNegCrcRecord(const void* record8, u32 selector) {
    AppendToSection(NegCrcSectionFor(selector), record8, 8);
}
// The selector is the value at offset 8: 25,000,000 goes to section 33.
void VdbDatabase::AddCrcRecord(const void* record16) {
    AppendToSection(CrcSectionFor(ReadU32(record16, 8)), record16, 16);
}
void VdbDatabase::AddAdspyCrcRecord(const void* record16) {
    AppendToSection(AdspyCrcSectionFor(ReadU32(record16, 8)), record16, 16);
}
void VdbDatabase::AddSigRecord(const void* record) { AppendHeadAndData(SigSectionFor(ReadU32(record, 0)), record, 24); }
// Sections 80 to 95 are shared with AddSigRecord, whose selectors from 8,000,000 upwards land
// there too.
void VdbDatabase::AddSigRecordUpper(const void* record) {
    AppendHeadAndData(SigUpperSectionFor(ReadU32(record, 0)), record, 24);
}
void VdbDatabase::AddBehSigRecord(const void* record) { AppendHeadAndData(8, record, 24); }
// The data carries no length of its own, so a 4-byte count goes in front of it.
void VdbDatabase::AddNegSigRecord(const void* data, u32 length) {
    AppendToSection(4, &length, 4);
    AppendToSection(4, data, length);
}
// Two separate appends give a 6-byte record without padding between the fields.
void VdbDatabase::AddHeuristicRecord(u16 first, u32 second) {
    AppendToSection(6, &first, 2);
    AppendToSection(6, &second, 4);
}
void VdbDatabase::AddWhitelistRecord(const void* record) { AppendHeadAndData(4353, record, 26); }
void VdbDatabase::AddBlacklistRecord(const void* record) { AppendHeadAndData(4354, record, 26); }
