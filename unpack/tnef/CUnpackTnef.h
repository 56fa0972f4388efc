#pragma once
// CUnpackTnef: the attached files of a TNEF stream (type 22, the winmail.dat
// attachment of mail clients), found by walking its attributes; their data
// is stored and copied out as it is. Every attachment is listed: each one
// starts with its rendering data, and its properties (with the long name)
// follow its data.
//
// Reads untrusted mail attachments: every attribute length is checked
// against the stream size, and each attribute's checksum is verified.

#include "unpack/frame/CUnpack.h"

class CUnpackTnef : public CUnpackT<ZIPLIBITEM32, u32> {
public:
    explicit CUnpackTnef(CMyStream* input) : CUnpackT(input) {}
    // 0 when the attributes end regularly; -2 when the field after the
    // signature is missing, an attribute runs past the end or a checksum
    // differs. The attachments whose data was seen are listed in both
    // cases.
    i32 Open(u64* count) override;
    // -7 for a bad index; else the result of CopyStoredItem (no CRC).
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;
};
