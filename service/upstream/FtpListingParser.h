#pragma once
// The parser of FTP directory listings ("LIST -a" answers): one text line per
// entry, in the Unix long-listing form or the DOS form of Windows servers.
// Lines come from FTP servers: untrusted input; names are cut at 512 bytes.

#include <cstddef>

#include "core/winport/WinTypes.h"

class FLogInterface;

enum FtpEntryType : u32 { kFtpFile = 1, kFtpDirectory = 2, kFtpLink = 3 };

// One directory entry, in host byte order. Esize is 23 plus the name's
// length; the name is not terminated.
struct FtpDirEntry {
    u32 Esize;
    u32 type;  // FtpEntryType
    i64 time;  // modification time, seconds since 1970
    u32 size;  // size as listed (saturated at 2^32 - 1); 0 for a DOS directory
    char name[512];
};
static_assert(offsetof(FtpDirEntry, type) == 4 && offsetof(FtpDirEntry, time) == 8 &&
              offsetof(FtpDirEntry, size) == 16 && offsetof(FtpDirEntry, name) == 20);

inline constexpr u32 kFtpMaxName = 512;

// Parses one listing line (without its line end) into record, given the
// current time (seconds since 1970; the year of a "HH:MM" Unix entry). 1 when
// handled: a record is filled, or a "total " line left Esize 0. 0 when the
// line fits neither form (written to the proxy log as "parseDirectoryEntry:
// %s"). Every other line is logged as "dirline '%s'" through log, when given.
// The caller skips records with Esize 0 and the "." and ".." entries.
int ParseFtpDirectoryEntry(FtpDirEntry* record, const char* line, u32 length, i64 now, FLogInterface* log);
