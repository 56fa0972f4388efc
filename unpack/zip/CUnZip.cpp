/*
 * Extracts members by going back to their local headers, builds items from local or central
 * headers, and keeps the cache of central entries that the listing takes sizes from. ExtractItem
 * leaves the input at the first byte of member data and ExtractCurrent decodes from there, so the
 * two are tied together by m_current, m_output and the stream position. ContainsAllNames does not
 * use the cache: it walks the directory in the stream.
 */
#include "unpack/zip/CUnZip.h"

#include <cstdlib>
#include <cstring>

#include "codecs/zip/ZipEntryReader.h"
#include "streams/stream/CMyStream.h"
#include "unpack/zip/ZipRecords.h"

CUnZip::CUnZip(CMyStream* input, u64 zipDataOffset) : CUnpack64(input), m_zipDataOffset(zipDataOffset) {
    m_decoder = new ZipEntryReader;
    m_decoder->Init(0);
}

CUnZip::~CUnZip() {
    m_decoder->Free();
    delete m_decoder;
    free(m_cache);
}

i32 CUnZip::Extract(u64 index, CMyStream* output, u32* crc, u32* kind) {
    return ExtractItem(index, output, crc, kind);
}

i32 CUnZip::ExtractItem(u64 index, CMyStream* output, u32* crc, u32* kind) {
    m_current = ItemAt(index);
    if (m_current == nullptr) return kUnpackDecodeError;
    m_output = output;
    u64 offset = m_current->GetDataOffset();
    u8 header[kZipLocalSize];
    if (m_input->Seek(i64(offset), 0) != offset || !m_input->ReadExact(header, kZipLocalSize))
        return kUnpackReadError;
    if (ZipLe32(header) != kZipLocalSignature) return kUnpackBadDirectory;
    u32 nameLength = ZipLe16(header + 26), extraLength = ZipLe16(header + 28);
    // The AES extra record must lie within the first 255 bytes of the field.
    u8 extra[255];
    // With a field of 300 bytes, 255 are read and 45 skipped; either way the stream must end up at
    // the member data, where the decoder starts.
    u32 keep = extraLength < sizeof(extra) ? extraLength : u32(sizeof(extra));
    if (!Skip(nameLength) || (keep != 0 && !m_input->ReadExact(extra, keep)) || !Skip(extraLength - keep))
        return kUnpackReadError;
    // A traditionally encrypted entry with a data descriptor checks its
    // password against the local header's time.
    if (m_decoder != nullptr) m_decoder->SetEntryTime(ZipLe16(header + 10));
    return ExtractCurrent(crc, kind, keep != 0 ? extra : nullptr, keep);
}

// The input must already stand at the member data. The decoder object serves one member after
// another, so the output limit is handed to it anew for each.
i32 CUnZip::ExtractCurrent(u32* crc, u32* kind, const u8* extra, u32 extraLength) {
    if (m_decoder == nullptr || m_current == nullptr) return kUnpackDecodeError;
    m_decoder->SetOutputLimit(m_userValue);
    u32 mode = 0;
    i32 rc = m_decoder->Extract(m_input, m_output, crc, Password(), m_current->GetSize(),
                                m_current->GetPackedSize(), m_current->method, m_current->flags, m_current->crc,
                                extra, extraLength, &mode);
    if (kind != nullptr) *kind = mode;
    // Two codec results have their own archive code; zero and other negative results pass through
    // unchanged.
    switch (rc) {
        case kZipDataError: return kUnpackDecodeError;
        case kZipOutputTooLarge: return kUnpackOverflow;
        default: return rc > 0 ? kUnpackDecodeError : rc;  // explode's own failures are data errors
    }
}

// Moves forward from the current position and succeeds only if the stream lands exactly count
// bytes on, so a seek that stops elsewhere is a failure. Zero returns without touching the stream.
bool CUnZip::Skip(u64 count) {
    if (count == 0) return true;
    u64 from = m_input->Seek(0, 1);
    if (from == CMyStream::kSeekFailed) return false;
    return m_input->Seek(i64(count), 1) == from + count;
}

// The packed size given here already leaves out the 12-byte encryption header. The item belongs to
// this method until it goes to AppendItem, hence the delete when its name cannot be set.
bool CUnZip::AppendItemFromLocal(const ZipLocalHeader& header, const char* name) {
    ZIPLIBITEM64* item = new ZIPLIBITEM64;
    item->method = header.method;
    item->flags = header.flags;
    item->time = header.time;
    item->date = header.date;
    item->crc = header.crc;
    item->SetSizes(header.packedSize, header.size, header.position);
    if (!item->SetNameMultibyte(name)) {
        delete item;
        return false;
    }
    return AppendItem(item);
}

bool CUnZip::AppendItemFromCentral(const u8* central, const char* name, CMyStream* attached) {
    ZIPLIBITEM64* item = new ZIPLIBITEM64;
    item->attached = attached;
    item->flags = ZipLe16(central + 8);
    item->method = ZipLe16(central + 10);
    item->time = ZipLe16(central + 12);
    item->date = ZipLe16(central + 14);
    item->crc = ZipLe32(central + 16);
    item->internalAttributes = ZipLe16(central + 36);
    item->attributes = ZipLe32(central + 38);
    u64 packed = ZipLe32(central + 20);
    // The traditional encryption header is read by the entry codec itself.
    if ((item->flags & 1) != 0 && packed >= 12) packed -= 12;
    item->SetSizes(packed, ZipLe32(central + 24), ZipLe32(central + 42));
    if (!item->SetNameMultibyte(name)) {
        delete item;
        return false;
    }
    return AppendItem(item);
}

// Binary search by the local offset as the archive declares it, so callers must first take
// m_prefixDelta off a stream position. The result points into the cache array and goes stale with
// the next insertion or clearing.
const CUnZip::CentralEntry* CUnZip::FindCentralEntry(u64 localOffset) const {
    u64 low = 0, high = m_cacheCount;
    while (low < high) {
        u64 mid = low + (high - low) / 2;
        u64 at = m_cache[mid].LocalOffset();
        if (at == localOffset) return &m_cache[mid];
        if (at < localOffset) low = mid + 1;
        else high = mid;
    }
    return nullptr;
}

// Keeps the cache sorted by local offset without duplicates, which FindCentralEntry and List rely
// on; the first entry for an offset wins. False means only that the cache could not grow.
bool CUnZip::InsertCentralEntry(const u8* raw, const u8* extra, u32 extraLength) {
    u64 size = ZipLe32(raw + 24), packed = ZipLe32(raw + 20), offset = ZipLe32(raw + 42);
    if (!ZipTakeZip64Extra(extra, extraLength, &size, &packed, &offset)) return true;  // a broken entry: left out
    u64 low = 0, high = m_cacheCount;
    while (low < high) {
        u64 mid = low + (high - low) / 2;
        u64 at = m_cache[mid].LocalOffset();
        if (at == offset) return true;  // one entry per local offset
        if (at < offset) low = mid + 1;
        else high = mid;
    }
    if (m_cacheCount == m_cacheCapacity) {
        // Capacity runs 0, 16, 32, 64 and doubles from there. If realloc fails, m_cache still
        // holds the old block with its entries intact.
        u64 capacity = m_cacheCapacity + (m_cacheCapacity > 16 ? m_cacheCapacity : 16);
        CentralEntry* grown = static_cast<CentralEntry*>(realloc(m_cache, capacity * sizeof(CentralEntry)));
        if (grown == nullptr) return false;
        m_cache = grown;
        m_cacheCapacity = capacity;
    }
    // The search ended with low at the first larger offset: putting 20 into 10, 30 gives low = 1,
    // and only the entry for 30 moves up.
    memmove(&m_cache[low + 1], &m_cache[low], (m_cacheCount - low) * sizeof(CentralEntry));
    memcpy(m_cache[low].raw, raw, kZipCentralSize);
    m_cache[low].localOffset = offset;
    m_cache[low].packed = packed;
    m_cache[low].size = size;
    m_cacheCount++;
    return true;
}

// The allocation is kept for the next directory; only the count is reset.
void CUnZip::ClearCentralCache() { m_cacheCount = 0; }

bool CUnZip::ContainsAllNames(const char* const* names, u32 count) {
    if (names == nullptr || count < 1 || count > 8) return false;
    // The list also ends at its first missing name.
    u32 wanted = 0;
    while (wanted < count && names[wanted] != nullptr) wanted++;
    if (wanted == 0) return false;
    // An offset of zero means that no directory has been located yet.
    if (m_directoryOffset == 0 && !LocateCentralDirectory()) return false;
    if (m_input->Seek(i64(m_directoryOffset), 0) != m_directoryOffset) return false;
    // The flags keep a name that the directory holds twice from lowering left twice. One entry can
    // still satisfy several equal names in the list.
    bool found[8] = {};
    u32 left = wanted;
    for (;;) {
        u8 central[kZipCentralSize];
        // The first record that is not a central header ends the walk, with some names still
        // missing.
        if (!m_input->ReadExact(central, kZipCentralSize) || ZipLe32(central) != kZipCentralSignature) return false;
        u32 nameLength = ZipLe16(central + 28);
        char name[256];
        u32 keep = nameLength < 255 ? nameLength : 255;
        if (keep != 0 && !m_input->ReadExact(name, keep)) return false;
        name[keep] = 0;
        // A longer stored name is only partly read and can never match.
        bool whole = keep == nameLength;
        for (u32 i = 0; i < keep; i++)
            if (name[i] == '\\') name[i] = '/';
        for (u32 i = 0; whole && i < wanted; i++) {
            if (!found[i] && strcmp(name, names[i]) == 0) {
                found[i] = true;
                if (--left == 0) return true;
            }
        }
        // Passes the unread part of the name, the extra field and the comment, so that the next
        // read begins at the next header.
        if (!Skip(u64(nameLength - keep) + ZipLe16(central + 30) + ZipLe16(central + 32))) return false;
    }
}
