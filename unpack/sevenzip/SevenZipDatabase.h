#pragma once
// The records of a 7z header as the 7z reader keeps them: streams infos with
// their pack streams and folders (coders, bind pairs, packed stream indexes,
// unpack sizes and the sizes and CRCs of the folder's substreams), and the
// file list. All counts come from the archive and are bounded by the parser
// before anything is allocated.

#include <cstdlib>
#include <new>

#include "core/winport/WinTypes.h"

// A fixed-size array of value records, sized once by Reset.
template <class T>
class SevenZipArray {
public:
    SevenZipArray() = default;
    ~SevenZipArray() { delete[] m_items; }
    SevenZipArray(const SevenZipArray&) = delete;
    SevenZipArray& operator=(const SevenZipArray&) = delete;

    // Frees the contents and makes n value-initialised entries; false (array
    // empty) when memory runs out.
    bool Reset(u64 n) {
        delete[] m_items;
        m_items = nullptr;
        m_count = 0;
        if (n == 0) return true;
        m_items = new (std::nothrow) T[n]();
        if (m_items == nullptr) return false;
        m_count = n;
        return true;
    }
    u64 Count() const { return m_count; }
    T& operator[](u64 i) { return m_items[i]; }
    const T& operator[](u64 i) const { return m_items[i]; }

private:
    T* m_items = nullptr;
    u64 m_count = 0;
};

using U64Array = SevenZipArray<u64>;
using ByteArray = SevenZipArray<u8>;

// Method ids: the id bytes as stored, the first byte lowest.
constexpr u64 kSevenZipCopy = 0x00;
constexpr u64 kSevenZipDelta = 0x03;
constexpr u64 kSevenZipLzma2 = 0x21;
constexpr u64 kSevenZipLzma = 0x010103;
constexpr u64 kSevenZipPpmd = 0x010403;
constexpr u64 kSevenZipDeflate = 0x080104;
constexpr u64 kSevenZipBzip2 = 0x020204;
constexpr u64 kSevenZipBcj = 0x03010303;
constexpr u64 kSevenZipBcj2 = 0x1B010303;
constexpr u64 kSevenZipAes = 0x0107F106;

struct SevenZipCoder {
    u64 methodId = 0;
    u8 firstIdByte = 0;
    u32 inCount = 1;
    u32 outCount = 1;
    ByteArray props;
};

struct SevenZipFolder {
    SevenZipArray<SevenZipCoder> coders;
    U64Array bindIn;          // bind pair i: in stream bindIn[i] reads out stream bindOut[i]
    U64Array bindOut;
    U64Array packedStreams;   // in streams fed by pack streams, in pack stream order
    U64Array unpackSizes;     // one per out stream
    u64 inTotal = 0;
    u64 outTotal = 0;
    u64 mainOut = 0;          // the out stream that is the folder's output
    u64 firstPackStream = 0;  // index of its first pack stream in the streams info
    bool crcDefined = false;
    u32 crc = 0;
    u64 unpackStreams = 1;    // substreams (files) in this folder
    U64Array subSizes;
    ByteArray subCrcDefined;
    SevenZipArray<u32> subCrcs;

    u64 UnpackSize() const { return unpackSizes.Count() > mainOut ? unpackSizes[mainOut] : 0; }
};

struct SevenZipStreamsInfo {
    u64 packPos = 0;
    U64Array packSizes;
    U64Array packStarts;  // offset of each pack stream after packPos
    SevenZipArray<SevenZipFolder> folders;
};

struct SevenZipFile {
    ~SevenZipFile() { free(name); }
    wchar_t* name = nullptr;  // malloc'd; null for none
    bool emptyStream = false;
    bool emptyFile = false;
    bool anti = false;
    u64 folder = 0;
    u64 substream = 0;
    u64 offset = 0;  // of its data within the folder's output
    u64 size = 0;
    bool crcDefined = false;
    u32 crc = 0;
};

using SevenZipFileArray = SevenZipArray<SevenZipFile>;
