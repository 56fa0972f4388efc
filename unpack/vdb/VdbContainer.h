#pragma once
// Reading and checking signature-database containers (VdbFormat.h) without
// building them in memory. Database files arrive with updates: nothing in
// them is trusted; every read is bounded by the sizes of the header and the
// directory, and every section is checked against its checksum before use.

#include "core/winport/WinTypes.h"
#include "unpack/vdb/VdbFormat.h"

class CMyStream;
class CMyStreamHandle;

// Seeks to 0 and reads the header. 12 for a short read, another magic, a
// file-size field other than the stream's size, or a header-size offset that
// cannot be reached; else 0 with the stream at the first directory entry.
i32 ReadVdbHeader(CMyStream* stream, VdbHeader* header);

// Appends the unpacked content of the first section with the id to output
// (given empty). 0, 12, 13 or 16; a failure may leave part of the data there.
i32 ExtractVdbSection(CMyStream* stream, u32 id, CMyStream* output);

// The two readers above with the 8-byte database magic given per call in
// place of the process-wide one, so that loaders of different database
// kinds can run on several threads at once.
i32 ReadVdbHeaderAs(CMyStream* stream, const void* magic, VdbHeader* header);
i32 ExtractVdbSectionAs(CMyStream* stream, const void* magic, u32 id, CMyStream* output);

// The content length of the first section with the id (the unpacked length
// of a packed one). 0, 12 or 13; *size is 0 on every failure.
i32 GetVdbSectionSize(CMyStream* stream, u32 id, u32* size);

// Checks a whole database through a file handle: header, then every section
// of the directory against its checksum. A directory cut short ends the check
// with 0. 0, 12 or 16.
i32 VerifyVdbHandle(HANDLE file);

// The strict check before a database is installed: magic (8 bytes), sizes, at
// most 10000 entries, every id once, every checksum. The outputs (each may be
// null) receive the version, the build date and time, and the header.
bool CheckVdbFile(const void* magic, CMyStream* stream, u32* version, SYSTEMTIME* buildTime,
                  VdbHeader* header);
bool CheckQ7VdbFile(CMyStream* stream, u32* version, SYSTEMTIME* buildTime, VdbHeader* header);
bool CheckAsdbFile(CMyStream* stream, u32* version, SYSTEMTIME* buildTime, VdbHeader* header);

// Attach the handle stream to a wide path: for reading (existing file) or
// for writing (created or truncated). True when the file is open.
bool OpenVdbForRead(CMyStreamHandle* stream, const wchar_t* path);
bool CreateVdbForWrite(CMyStreamHandle* stream, const wchar_t* path);
