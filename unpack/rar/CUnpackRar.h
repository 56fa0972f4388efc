#pragma once
// CUnpackRar: the reader of RAR archives (types 20 and 21) in the layouts
// of the RAR 1.4 and the RAR 1.5 to 3.x archivers. It lists file items
// (directories and volume labels stay out), extracts them with the RAR 1.5,
// 2.0 and 2.9 decoders (LZ and PPMd blocks, with the standard filter
// programs run by the RAR virtual machine), and decrypts items and headers.
//
// It never changes to another volume: an item continued from a previous
// volume fails with -33, one continued in the next is decoded to the end of
// this volume's part (its checksum then differs). RAR 5 archives are not
// accepted. Items of a solid archive must be extracted in listing order
// (-38 otherwise). PPMd model memory is capped at 64 MiB per item (more
// fails with 108).

#include "unpack/frame/CUnpack.h"

class CRAR_DataIO;
class CRAR_Unpack;

class CUnpackRar : public CUnpack64 {
public:
    explicit CUnpackRar(CMyStream* input) : CUnpack64(input) {}
    // Frees the decompressor and its window; the base frees the items.
    ~CUnpackRar() override;

    // 0 with the items; -24 when the headers are encrypted and there is no
    // password (no count); -2 for anything else that stopped the listing
    // (the items listed before are kept and counted).
    i32 Open(u64* count) override;
    // *crc: the inverted CRC-32 of the bytes written (16-bit sum for the
    // 1.4 layout), or 0 when nothing ran. Results: 0, -2, -3, -8, -18, -24,
    // -33, -38 (see CRAR_DataIO).
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;

    // Key derivations of the item decryption object so far (for tests).
    u32 KeyDerivations() const;

    static constexpr u32 kMaxDataItems = 30000;  // data-carrying items listed before the listing stops

private:
    i32 ListItems(const char* password);

    CRAR_DataIO* m_io = nullptr;
    CRAR_Unpack* m_unpack = nullptr;
};
