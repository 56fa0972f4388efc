#pragma once
// CUnGz: a gzip file (type 13) as an archive of one item. The listing takes
// name and flags from the first member's header and CRC and size from the
// last 8 bytes of the file; extraction decodes every member in turn, as
// gzip -dc does, each checked against its own trailer.

#include "unpack/zip/CUnZipVar.h"

class CUnGz : public CUnZipVar {
public:
    explicit CUnGz(CMyStream* input) : CUnZipVar(input) {}
    // 0 with one item; -2 for a short or broken header, -26 for an
    // encrypted one (flag bit 5). *count is always written.
    i32 Open(u64* count) override;
    // All members' data one after the other. -25 when a member's CRC-32
    // differs from its trailer; -33 for damaged data, a file that ends
    // inside a member, or bytes after the last member that are neither a
    // member nor zero padding; -18 past the output limit; -10 when the
    // output takes fewer bytes. *crc is 0: the members are checked here.
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;
};
