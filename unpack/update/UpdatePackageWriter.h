#pragma once
// Builds multi-entry update packages (ZvupFormat.h), the form UpdatePackage
// loads: whole files (plain or bzip2-compressed), BSDIFF40 patches against
// the installed file, and marks for installed files that stay unchanged.
// The package is signed afterwards with SignUpdateFile (UpdateSignature.h).

#include "streams/stream/CMyStreamBuf.h"
#include "unpack/update/ZvupFormat.h"

class CMyStream;

class UpdatePackageWriter {
public:
    UpdatePackageWriter() = default;
    UpdatePackageWriter(const UpdatePackageWriter&) = delete;
    UpdatePackageWriter& operator=(const UpdatePackageWriter&) = delete;

    // Each Add returns kZvupOk, kZvupFormat for an unsafe name (UpdatePaths.h),
    // or kZvupCannotWrite when reading, compressing or diffing fails. Content
    // streams are read whole from their start.

    // The whole file, bzip2-compressed when compress is set.
    i32 AddFile(const char* name, CMyStream* content, bool compress, u64 fileTime = 0);
    // A BSDIFF40 patch that turns installed into content.
    i32 AddPatch(const char* name, CMyStream* installed, CMyStream* content, u64 fileTime = 0);
    // The installed file must stay as it is (its CRC-32 is recorded).
    i32 AddUnchanged(const char* name, CMyStream* installed, u64 fileTime = 0);

    // Writes header and entries at target's position. kZvupOk or kZvupCannotWrite.
    i32 SaveTo(CMyStream* target, u32 fromVersion, u32 toVersion, const char* type, const char* orgFileName);
    // The same into a file, through a temporary file and a rename.
    i32 Save(const char* path, u32 fromVersion, u32 toVersion, const char* type, const char* orgFileName);

private:
    i32 AddEntry(const char* name, u32 flags, u32 checksum, CMyStream* data, u64 fileTime);

    CMyStreamBuf m_body{32768, CMyStreamBuf::kUnlimited, 0, 0, 0};
    u32 m_flags = kZvupMultiEntry;
};
