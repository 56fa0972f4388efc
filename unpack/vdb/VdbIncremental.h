#pragma once
// Incremental files of the signature-database container: the differences
// between two releases of a database (a plain bsdiff patch per changed
// section, the new section whole per added one, a delete mark per removed
// one) behind a 48-byte header, and the merge that turns a base database
// and an incremental file made for exactly that base into the new one.
//
// Both files of a merge arrive with updates: untrusted input. Every entry is
// read within the file and checked against its checksum, every patch against
// the lengths it names, before anything is written.

#include "core/winport/WinTypes.h"
#include "unpack/vdb/VdbFormat.h"

class CMyStream;

#pragma pack(push, 1)
struct VdbIncHeader {
    u8 magic[8];      // the incremental magic, zero-padded
    u32 headerSize;   // 48
    u32 fileSize;     // total length of the file
    u16 kind;         // database kind, copied from the new database
    u16 format;
    u32 reserved;
    u32 baseVersion;  // version of the base the file applies to
    u32 newVersion;
    u32 buildDate;
    u32 buildTime;
    u32 extra;
    u32 entryCount;
};
#pragma pack(pop)
static_assert(sizeof(VdbIncHeader) == 48, "incremental header is 48 bytes");

constexpr u32 kVdbIncHeaderSize = 48;

// Reads the incremental header (the 8-byte magic given) and leaves the
// stream at the first directory entry. 0, or 12 for another magic, a short
// header or a file-size field other than the stream's size.
i32 ReadVdbIncHeaderAs(CMyStream* stream, const void* incrementalMagic, VdbIncHeader* header);

// Writes the incremental file that turns the base into the new database
// (both complete containers of the database magic given) at the output's
// current position. 0; 12 for a header or directory that cannot be read;
// 16 for a damaged section; 29 when the database kinds differ; 3 when
// memory runs out or a write fails.
i32 MakeIncrementalVdbAs(const void* databaseMagic, const void* incrementalMagic, CMyStream* base,
                         CMyStream* next, CMyStream* output);

// The merge: writes the new database from the base and the incremental file
// at the output's current position. With throttle the packer sleeps after
// each block it compresses. 0; 12 for a header that cannot be read; 16 for a
// damaged section or a patch that does not apply; 13 when a patch names a
// section the base lacks; 17 when the incremental
// file was made for another base version; 29 when the kinds differ; 3 when
// memory runs out or a write fails. On failure the output may hold part of
// a file and must be thrown away.
i32 ApplyIncrementalVdbAs(const void* databaseMagic, const void* incrementalMagic, CMyStream* base,
                          CMyStream* output, CMyStream* increment, bool throttle);

// The three operations above with the process-wide magic pair (SetVdbMagic).
i32 ReadIncHeader(CMyStream* stream, VdbIncHeader* header);
i32 MakeIncrementalVdb(CMyStream* base, CMyStream* next, CMyStream* output);
i32 ApplyIncrementalVdb(CMyStream* base, CMyStream* output, CMyStream* increment, bool throttle);
