#pragma once
// One archive member as every reader lists it: method, check value, names,
// attributes, MS-DOS time and three sizes. ZIPLIBITEM32 keeps the sizes in
// 32 bits (formats that cannot hold more), ZIPLIBITEM64 in 64 bits. Records
// belong to the reader's item array and die with it.

#include "core/winport/WinTypes.h"

class CMyStream;

struct ZIPLIBITEM {
    ZIPLIBITEM();
    ZIPLIBITEM(const ZIPLIBITEM&) = delete;
    ZIPLIBITEM& operator=(const ZIPLIBITEM&) = delete;
    // Frees the name, the private bytes and the attached data.
    virtual ~ZIPLIBITEM();
    // Empties name, private data, attached data and all numbers.
    virtual void Clear();
    virtual u64 GetPackedSize() const = 0;
    virtual u64 GetSize() const = 0;
    virtual u64 GetDataOffset() const = 0;
    // Stores the three sizes (cut to the record's width).
    virtual void SetSizes(u64 packedSize, u64 size, u64 dataOffset) = 0;

    // Replaces the name by a copy in the form every reader hands out: '\'
    // turned into '/', and made unable to leave an extraction directory
    // (MakeSafeItemName). False, name unchanged, when out of memory.
    bool SetName(const wchar_t* text);
    // As SetName for a multibyte text of the current locale.
    bool SetNameMultibyte(const char* text);
    // Replaces the private bytes by a copy (length 0: none). False when out
    // of memory or when bytes are missing for a length.
    bool SetPrivateData(const void* bytes, u32 length);

    u32 method = 0;
    u32 crc = 0;
    u8* privateData = nullptr;
    u32 privateLength = 0;
    wchar_t* name;  // never null; the shared empty text when there is none
    u32 attributes = 0;
    u32 internalAttributes = 0;
    u16 flags = 0;
    u16 time = 0;
    u16 date = 0;
    CMyStream* attached = nullptr;  // owned
};

template <class T>
struct ZipLibItemT : ZIPLIBITEM {
    u64 GetPackedSize() const override { return packedSize; }
    u64 GetSize() const override { return size; }
    u64 GetDataOffset() const override { return dataOffset; }
    void SetSizes(u64 packed, u64 unpacked, u64 offset) override {
        packedSize = T(packed);
        size = T(unpacked);
        dataOffset = T(offset);
    }
    void Clear() override {
        ZIPLIBITEM::Clear();
        packedSize = size = dataOffset = 0;
    }

    T packedSize = 0;
    T size = 0;
    T dataOffset = 0;  // where the member's data (ZIP: its local header) starts
};

using ZIPLIBITEM32 = ZipLibItemT<u32>;
using ZIPLIBITEM64 = ZipLibItemT<u64>;

// Rewrites a member name in place so that it cannot name anything outside
// the directory it is extracted into: '\' becomes '/', a drive prefix ("C:")
// and leading separators go, and empty, "." and ".." path components are
// dropped. A name that ended in '/' (a directory) keeps one trailing '/'.
// The result is never longer than the input.
void MakeSafeItemName(wchar_t* name);
