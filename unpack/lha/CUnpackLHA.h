#pragma once
// CUnpackLHA: the items of an LHA (LZH) archive, header levels 0 to 2, and
// their extraction with the LHA and LArc methods -lh0- to -lh7-, -lzs-,
// -lz5- and -lz4- ("-lhd-" marks a directory). Items of levels 1 and 2 are
// checked against their CRC-16.
//
// Reads untrusted archives: names stay within their 255 characters, the
// header buffer is never left, the decoders read no further than an item's
// packed data (-lz5- reads the stream directly but stops at its end) and
// write no more than the output limit.

#include "unpack/frame/CUnpack.h"

// One item header as the reader took it; kept as the item's private data.
struct LhaHeader {
    i64 headerSize;
    char method[5];
    u64 packedSize;  // compressed data only (extension headers subtracted)
    u64 size;        // 64-bit when an extension header 0x42 gives it
    u32 timeStamp;   // MS-DOS date and time (levels 0, 1) or Unix time (level 2)
    u8 attribute;
    u8 level;
    char name[256];  // '/' as separator
    u16 nameLength;
    u16 crc;
    u8 crcPresent;   // the CRC-16 is checked after extraction
    u8 osId;
    u8 minorVersion;
    u64 dataStart;   // stream position of the compressed data
    u32 unixTime;
    u16 unixMode;
    u16 unixUid;
    u16 unixGid;
};

class CUnpackLHA : public CUnpackT<ZIPLIBITEM64, u64> {
public:
    explicit CUnpackLHA(CMyStream* input) : CUnpackT(input) {}
    ~CUnpackLHA() override;

    // Lists every item up to the end marker or the first header that cannot
    // be read; always 0.
    i32 Open(u64* count) override;
    // 0; -2 bad index or seek; -3 unknown method; -10 short write; -11 the
    // data start cannot be reached or the stream ends inside the data; -18
    // past the output limit; -25 bad Huffman tables or CRC-16 mismatch; -33
    // other decoding failure; 108 no memory. *crc and *kind stay untouched:
    // the reader checks its CRC itself.
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;

    // Reads the header at the stream position into *header; false at the end
    // marker or for a header that is short or refused. Throws -11 when the
    // stream gives no byte at all.
    bool ReadHeader(LhaHeader* header);
    // Extracts one item described by header into m_output.
    i32 ExtractEntry(const LhaHeader& header);

private:
    i32 SelectMethod(const LhaHeader& header, u32 method);
    i32 CopyStored(const LhaHeader& header);
    i32 Decode(u32 method, u32 windowBits, const LhaHeader& header);
    void WriteOutput(const u8* data, u32 count);

    CMyStream* m_output = nullptr;
    u8* m_window = nullptr;
    u8* m_header = nullptr;  // the header buffer, allocated by the first ReadHeader
    u16 m_crc = 0;
    u64 m_written = 0;
};
