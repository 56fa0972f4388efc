#pragma once
// The unpacker interface that every archive reader implements, and its item
// array base CUnpackT.
//
// Contract (the archive handle is the caller):
// - The factory creates a reader over the input stream (borrowed, never
//   closed), sets its start offset, copies the password into it, then calls
//   Open exactly once. After that GetItem and Extract may be called any
//   number of times, for any item, in any order.
// - Open(count) reads the archive from the start offset, appends one item
//   record per member in archive order and writes the number listed (also
//   after an error). A reader may list some items and still fail; the
//   handle keeps what was listed. Self-extracting readers store the end
//   offset of the archive data when they know it.
// - Extract(index, output, crc, kind) writes the item's unpacked bytes at
//   the output's current position, never more than m_userValue bytes (an
//   item that would write more fails with kUnpackOverflow). *crc gets the
//   reader's check value of the bytes written (the CRC-32, or the format's
//   own value as its header says), or 0 when it computes none, which turns
//   the handle's comparison off. *kind gets the encryption kind (0 none, 1
//   ZIP traditional, 2 WinZip AES); a reader that does not know leaves it.
// - Archives come from outside: every size, offset and name in them is
//   untrusted. Names reach the item records only through ZIPLIBITEM::SetName.
// - A reader and its handle are used by one thread at a time. Decoders deep
//   inside a reader may throw an i32 result (ThrowReadError); the reader's
//   Extract catches it and returns it.

#include "core/winport/WinTypes.h"
#include "unpack/frame/ArchiveTypes.h"
#include "unpack/frame/ZipLibItem.h"

class CMyStream;

class CUnpack {
public:
    explicit CUnpack(CMyStream* input);
    CUnpack(const CUnpack&) = delete;
    CUnpack& operator=(const CUnpack&) = delete;
    // Wipes and frees the password.
    virtual ~CUnpack();

    virtual i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) = 0;
    virtual i32 Open(u64* count) = 0;
    // Only the ZIP reader removes and adds items; the base returns -32.
    virtual i32 DeleteItem(u64 index, u64* count);
    // data: the member's content (read from its start); name: wide text;
    // fileTime: 64-bit FILETIME value or null for now; password: narrow text
    // or null; encryptionMethod: 1 ZIP traditional, 2 WinZip AES (only with
    // a password).
    virtual i32 AddItem(CMyStream* data, const wchar_t* name, const u64* fileTime, const char* password, u64* count,
                        u32 encryptionMethod);
    virtual ZIPLIBITEM* GetItem(u64 index) = 0;

    // Item array and offsets, whatever the record width.
    virtual u64 GetItemCount() const = 0;
    virtual u64 GetStartOffset() const = 0;
    virtual void SetStartOffset(u64 offset) = 0;
    virtual u64 GetEndOffset() const = 0;

    // Replaces the password by a heap copy (null or "" : none); the old
    // copy is wiped first.
    void SetPassword(const char* password);
    const char* Password() const { return m_password; }

    CMyStream* m_input;
    // The largest number of bytes one extraction writes; all ones: no cap.
    u64 m_userValue = ~0ull;

private:
    char* m_password;
};

// Raises the read error (-11) as an integer exception; decoders call it when
// their input runs out and the reader's Extract returns the code.
[[noreturn]] void ThrowReadError();

// The item array of a reader. Item is ZIPLIBITEM32 or ZIPLIBITEM64, Offset
// the width of its start and end offsets.
template <class Item, class Offset>
class CUnpackT : public CUnpack {
public:
    static constexpr u32 kGrowthStep = 16;  // the smallest growth of the item array

    explicit CUnpackT(CMyStream* input) : CUnpack(input) {}
    // Destroys every item record and frees the array.
    ~CUnpackT() override;

    ZIPLIBITEM* GetItem(u64 index) override { return index < m_count ? m_items[index] : nullptr; }
    u64 GetItemCount() const override { return m_count; }
    u64 GetStartOffset() const override { return m_startOffset; }
    void SetStartOffset(u64 offset) override { m_startOffset = Offset(offset); }
    u64 GetEndOffset() const override { return m_endOffset; }

    // Takes ownership of item and appends it; false (item destroyed) when
    // the array cannot grow.
    bool AppendItem(Item* item);
    // Appends a copy of the template's method, CRC, attributes, flags, time,
    // date and sizes with the given name, private bytes (length 0: none; a
    // length without bytes fails) and a copy of the whole content of data
    // (null or empty: none) as attached data. False when nothing was added.
    bool AppendItemCopy(const Item& item, const wchar_t* name, const void* privateBytes, u32 privateLength,
                        CMyStream* data);
    // Refuses (false) a template whose data offset plus packed size lies
    // beyond the input stream; else appends it without private or attached
    // data.
    bool AppendItemChecked(const Item& item, const wchar_t* name);
    // Destroys every record; the count becomes 0.
    void ClearItems();

    Item* ItemAt(u64 index) { return index < m_count ? m_items[index] : nullptr; }

    Offset m_startOffset = 0;  // where the archive begins in the input stream
    Offset m_endOffset = 0;    // where it ends, when a self-extracting reader knows it

protected:
    Item** m_items = nullptr;
    u64 m_count = 0;
    u64 m_capacity = 0;
};

using CUnpack32 = CUnpackT<ZIPLIBITEM32, u32>;
using CUnpack64 = CUnpackT<ZIPLIBITEM64, u64>;
extern template class CUnpackT<ZIPLIBITEM32, u32>;
extern template class CUnpackT<ZIPLIBITEM64, u64>;

// Copies the item's packed size from its data offset in archive to output in
// pieces of at most 32 KB. -11 when the position cannot be reached, -10 for
// a short write, -18 when the packed size is above limit, -33 when the
// archive ends before the item does (what was there is written). *crc16 (may be null) gets the CRC-16/XMODEM of the bytes
// copied (polynomial 0x1021, start 0); it is computed only when asked for.
i32 CopyStoredItem(CMyStream* archive, CMyStream* output, const ZIPLIBITEM* item, u64 limit = ~0ull,
                   u16* crc16 = nullptr);

// CRC-16/XMODEM register after the bytes (polynomial 0x1021, MSB first).
u16 Crc16XmodemUpdate(const void* data, u64 length, u16 crc);
