/*
 * Holds what the archive readers share: the input stream pointer, the password, a growing array of
 * item records, and helpers for stored members. A reader hands a filled record to AppendItemCopy,
 * directly or through AppendItemChecked, which clones it onto the heap and passes it to
 * AppendItem, where the array grows. From then on the array owns the record until ClearItems or
 * the destructor deletes it. CopyStoredItem moves a member's bytes unchanged and can run the
 * CRC-16 table over them on the way.
 */
#include "unpack/frame/CUnpack.h"

#include <cstdlib>
#include <cstring>

#include "streams/stream/CMyStream.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

// Stands for "no password", so that m_password is never null; it is recognised by its address and
// must not reach free.
char g_noPassword[1] = {0};

void WipeAndFree(char* text) {
    if (text == g_noPassword) return;
    // volatile: the wipe must not be dropped as a dead store.
    for (volatile char* p = text; *p != 0; p++) *p = 0;
    free(text);
}

}  // namespace

CUnpack::CUnpack(CMyStream* input) : m_input(input), m_password(g_noPassword) {}

CUnpack::~CUnpack() { WipeAndFree(m_password); }

i32 CUnpack::DeleteItem(u64, u64*) { return kUnpackNotSupported; }

i32 CUnpack::AddItem(CMyStream*, const wchar_t*, const u64*, const char*, u64*, u32) { return kUnpackNotSupported; }

void CUnpack::SetPassword(const char* password) {
    WipeAndFree(m_password);
    // Set before copying, so that the early return and a failed strdup both leave a valid pointer
    // instead of the freed one.
    m_password = g_noPassword;
    if (password == nullptr || password[0] == 0) return;
    char* copy = strdup(password);
    if (copy != nullptr) m_password = copy;
}

void ThrowReadError() { throw i32(kUnpackReadError); }

template <class Item, class Offset>
CUnpackT<Item, Offset>::~CUnpackT() {
    ClearItems();
    free(m_items);
}

template <class Item, class Offset>
void CUnpackT<Item, Offset>::ClearItems() {
    for (u64 i = 0; i < m_count; i++) delete m_items[i];
    m_count = 0;
}

template <class Item, class Offset>
bool CUnpackT<Item, Offset>::AppendItem(Item* item) {
    // Starting from 0, the capacity runs 16, 32, 64 and so on.
    if (m_count == m_capacity) {
        // At least the growth step, else doubling: archives of many
        // thousand members must not cost a copy of the array per 16 items.
        u64 capacity = m_capacity + (m_capacity > kGrowthStep ? m_capacity : kGrowthStep);
        Item** grown = static_cast<Item**>(realloc(m_items, capacity * sizeof(Item*)));
        // A failed realloc leaves the old array valid, so the earlier items stay and just the new
        // one is destroyed.
        if (grown == nullptr) {
            delete item;
            return false;
        }
        m_items = grown;
        m_capacity = capacity;
    }
    m_items[m_count++] = item;
    return true;
}

template <class Item, class Offset>
bool CUnpackT<Item, Offset>::AppendItemCopy(const Item& from, const wchar_t* name, const void* privateBytes,
                                          u32 privateLength, CMyStream* data) {
    Item* item = new Item;
    item->method = from.method;
    item->crc = from.crc;
    item->attributes = from.attributes;
    item->internalAttributes = from.internalAttributes;
    item->flags = from.flags;
    item->time = from.time;
    item->date = from.date;
    item->SetSizes(from.GetPackedSize(), from.GetSize(), from.GetDataOffset());
    if (!item->SetName(name) || !item->SetPrivateData(privateBytes, privateLength)) {
        delete item;
        return false;
    }
    u64 size = data != nullptr ? data->GetSize() : 0;
    // A stream whose size cannot be told counts as empty: the item is still appended, without
    // attached data.
    if (size != 0 && size != CMyStream::kSeekFailed) {
        CMyStreamBuf* copy = new CMyStreamBuf(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        data->Seek(0, 0);
        data->CopyTo(copy, ~0ull);
        // Attached before AppendItem runs, so a failed append frees the copy together with the
        // item.
        item->attached = copy;
    }
    return AppendItem(item);
}

template <class Item, class Offset>
bool CUnpackT<Item, Offset>::AppendItemChecked(const Item& from, const wchar_t* name) {
    // Without an input the size is 0, and a template passes just when its offset and packed size
    // add up to 0.
    u64 size = m_input != nullptr ? m_input->GetSize() : 0;
    if (size == CMyStream::kSeekFailed || from.GetDataOffset() + from.GetPackedSize() > size) return false;
    return AppendItemCopy(from, name, nullptr, 0, nullptr);
}

template class CUnpackT<ZIPLIBITEM32, u32>;
template class CUnpackT<ZIPLIBITEM64, u64>;

namespace {

// CRC-16/XMODEM of every byte value, one table lookup per byte.
struct Crc16XmodemTable {
    u16 entry[256];
    constexpr Crc16XmodemTable() : entry() {
        for (u32 i = 0; i < 256; i++) {
            u32 c = i << 8;
            // Bits above the low 16 stay in c until the u16 cast: for i = 1, seven shifts give
            // 0x8000, the eighth gives 0x10000 ^ 0x1021, and the entry becomes 0x1021.
            for (int bit = 0; bit < 8; bit++) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
            entry[i] = u16(c);
        }
    }
};

constexpr Crc16XmodemTable kCrc16Xmodem;

}  // namespace

// Passing the result back in as crc continues the sum over the next piece, as CopyStoredItem does
// for each buffer.
u16 Crc16XmodemUpdate(const void* data, u64 length, u16 crc) {
    const u8* p = static_cast<const u8*>(data);
    for (u64 i = 0; i < length; i++) crc = u16((crc << 8) ^ kCrc16Xmodem.entry[((crc >> 8) ^ p[i]) & 0xFF]);
    return crc;
}

i32 CopyStoredItem(CMyStream* archive, CMyStream* output, const ZIPLIBITEM* item, u64 limit, u16* crc16) {
    // Zeroed first so that each error return leaves 0; the computed value is stored after the last
    // byte.
    if (crc16 != nullptr) *crc16 = 0;
    u64 offset = item->GetDataOffset();
    if (archive->Seek(i64(offset), 0) != offset) return kUnpackReadError;
    u64 remaining = item->GetPackedSize();
    if (remaining > limit) return kUnpackOverflow;
    u8 buffer[32768];
    u16 crc = 0;
    while (remaining > 0) {
        // With full reads a 70000-byte item goes out as 32768, 32768 and 4464 bytes; shorter reads
        // just add rounds.
        u32 want = remaining < sizeof(buffer) ? u32(remaining) : u32(sizeof(buffer));
        u32 got = archive->Read(buffer, want);
        if (got == 0) return kUnpackDecodeError;  // a cut item
        if (output->Write(buffer, got) != got) return kUnpackWriteError;
        if (crc16 != nullptr) crc = Crc16XmodemUpdate(buffer, got, crc);
        remaining -= got;
    }
    if (crc16 != nullptr) *crc16 = crc;
    return kUnpackOk;
}
