#pragma once
// Multi-entry update packages (ZvupFormat.h): loading, turning patches into
// whole files against an installation, and writing the files into it.
//
// Packages are downloaded: untrusted input. The updater loads them only
// through LoadSigned, which checks the detached Ed25519 signature before it
// parses a byte. Loading bounds every size by the file, checks the package
// CRC before decoding anything and every entry's CRC after decoding, and
// refuses unsafe entry names (see UpdatePaths.h). Nothing is written into
// the installation before WriteFiles, which replaces all files of a package
// as one journaled transaction: an interrupted install is all old or all new.
//
// Use: UpdatePackage p; p.LoadSigned(path, key) (or Load); p.ApplyPatches(dir);
// p.WriteFiles(dir). Each returns a kZvup... code.

#include <cstdio>

#include "core/containers/CMyHashTable.h"
#include "streams/stream/CMyStreamBuf.h"
#include "unpack/update/ZvupFormat.h"

class CMyStream;

// One entry: its header block (28 bytes and the name) and its content: the
// whole file for plain and compressed entries, the raw patch for patch
// entries until ApplyPatches replaces it by the patched file, nothing for
// unchanged entries.
class UpdatePackageEntry {
public:
    UpdatePackageEntry() = default;
    ~UpdatePackageEntry();
    UpdatePackageEntry(const UpdatePackageEntry&) = delete;
    UpdatePackageEntry& operator=(const UpdatePackageEntry&) = delete;

    const ZvupEntryHeader* Head() const { return reinterpret_cast<const ZvupEntryHeader*>(headerBlock); }
    // The name as stored in the package (zero-terminated).
    const char* Name() const { return reinterpret_cast<const char*>(headerBlock + kZvupEntryHeaderSize); }

    u8* headerBlock = nullptr;  // owned, Head()->headerSize bytes
    CMyStreamBuf data{32768, kZvupMaxContent, 0, 0, 0};
    bool patched = false;  // a patch entry whose data now is the whole file
};

class UpdatePackage {
public:
    // Option bit: store each entry under its name without the directory part.
    static constexpr u8 kOptionFlatNames = 1;

    explicit UpdatePackage(u64 buckets = 1024, u8 options = 0);
    ~UpdatePackage();
    UpdatePackage(const UpdatePackage&) = delete;
    UpdatePackage& operator=(const UpdatePackage&) = delete;

    // Reads a multi-entry package file. 0, -1, -2 or -3.
    i32 Load(const char* path);
    // The same from a stream, read from its start.
    i32 LoadFrom(CMyStream* source);
    // Reads the file once, checks its detached signature (path + ".sig")
    // against the public key file, then loads what was checked. -6 when the
    // signature is missing or does not match, -1 when the file cannot be read.
    i32 LoadSigned(const char* path, const char* publicKeyPath);

    // Checks unchanged entries and turns patch entries into whole files
    // against the files under installDir. 1 when the header says no entry
    // refers to installed files (nothing done); 0, -1 (installed file
    // missing or outside installDir) or -3 (checksum mismatch, patch fails).
    // The first failure ends it; entries already patched keep their content.
    i32 ApplyPatches(const char* installDir);

    // Writes every entry that carries data under installDir as one
    // transaction (UpdateJournal.h): an install an earlier run left
    // unfinished is finished first; then all contents go to temporary files
    // (mode 0755, or the replaced file's mode without group and world write)
    // and only when all are written and on the disk are they renamed into
    // place. A kill leaves every file old or every file new once the next
    // run has read the journal. -4 (nothing replaced) when a target cannot
    // be resolved or written; -5 when an entry still holds a raw patch; -4
    // too when a rename fails (files renamed before it stay new).
    i32 WriteFiles(const char* installDir);

    // The listing: header fields, then each entry's name, flags, checksum
    // and sizes.
    void Print(FILE* out = stdout) const;

    // The header block (null before a successful load).
    const ZvupHeader* Header() const { return reinterpret_cast<const ZvupHeader*>(m_headerBlock); }
    // The entry stored under name, or null.
    UpdatePackageEntry* Find(const char* name) const;
    u64 EntryCount() const { return m_entries.GetCount(); }
    // Iteration over the table: pointers to UpdatePackageEntry in the values.
    const CMyHashTable& Entries() const { return m_entries; }

private:
    void FreeAll();
    i32 ReadEntry(CMyStream* source, u64 fileSize);
    bool Store(UpdatePackageEntry* entry);

    u8* m_headerBlock = nullptr;
    CMyHashTable m_entries;
    u8 m_options;
};

// Decodes a single-body package from the source's start into target (given
// empty): copies or bzip2-decompresses the body and checks its CRC-32. The
// 60 header bytes go to header when not null. False for a short header,
// another magic, a bad body or a checksum mismatch.
bool UnpackSingleZvup(CMyStream* source, CMyStream* target, ZvupHeader* header);

// Writes a single-body package of the whole source at target's position:
// the header from bytes 8..59 of headerTemplate with magic and header size
// set, the checksum of the source, the body bzip2-compressed when the
// template's flag bit 0 is set. False when compressing or writing fails.
bool PackSingleZvup(CMyStream* source, CMyStream* target, const ZvupHeader* headerTemplate);
