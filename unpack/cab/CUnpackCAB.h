#pragma once
// CUnpackCAB: Microsoft Cabinet files (type 15), also found inside other
// files such as self-extracting executables (type 27, by a scan of the
// whole stream). Read-only. Items are the file entries of the first
// cabinet, with the entries of the set parts joined to it; extraction
// decodes stored, MSZIP, Quantum and LZX folders. Cabinets carry no
// per-file check value: the CRC handed out is 0 and integrity rests on the
// data block checksums.

#include "unpack/cab/CUnCabIO.h"
#include "unpack/frame/CUnpack.h"

class CabDecompressor;
struct CabFile;

class CUnpackCAB : public CUnpackT<ZIPLIBITEM32, u32> {
public:
    explicit CUnpackCAB(CMyStream* input) : CUnpackT(input) {}
    ~CUnpackCAB() override;
    // 0 with every file listed; -2 when no cabinet can be read. With a
    // start offset other than 0 the whole stream is searched and the end
    // offset becomes the first cabinet's end.
    i32 Open(u64* count) override;
    // 0 or a cabinet result code; -18 when the file is longer than the
    // output limit. *crc gets 0.
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;

private:
    CUnCabIO m_io;
    CabDecompressor* m_manager = nullptr;
    CabFile** m_files = nullptr;  // the file entry of each item
    u64 m_savedPosition = 0;
};
