// Loading, patching and writing multi-entry update packages.

#include "unpack/update/UpdatePackage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "codecs/compress/BsPatch.h"
#include "codecs/compress/Bzip2Stream.h"
#include "streams/stream/CMyStreamHandle.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/update/UpdateTransaction.h"
#include "unpack/update/UpdatePaths.h"
#include "unpack/update/UpdateSignature.h"

// Turns a package stream into a table of entries in memory, completes those that depend on
// installed files, and hands the results to the installer. LoadFrom checks the header and the
// package checksum, then ReadEntry decodes one entry after another and Store files it under its
// key. ApplyPatches must run before WriteFiles when there are patch entries, because it replaces
// each raw patch by the finished file. The table's values are owned by UpdatePackage and freed by
// hand. UnpackSingleZvup and PackSingleZvup work apart from the table, on packages with a single
// body.
const u8 kZvupMagic[8] = {'Z', 'V', 'U', 'P', 0, 0, 0, 0};

namespace {

// Largest header block of a multi-entry package.
constexpr u32 kMaxHeaderBlock = 65536;

UpdatePackageEntry* EntryOf(const CMyHashTable::Entry* e) { return static_cast<UpdatePackageEntry*>(e->value); }

// The name without its directory part: after the last '/', '\' or ':'.
const char* LastComponent(const char* name) {
    // Both bin/a.dll and bin\a.dll give a.dll; a name that ends in a separator gives an empty
    // string.
    const char* last = name;
    for (const char* p = name; *p != 0; p++)
        if (*p == '/' || *p == '\\' || *p == ':')
            last = p + 1;
    return last;
}

// The mode of a replacement: the replaced file's permission bits without
// group and world write, or 0755 for a new file.
mode_t ReplacementMode(const char* path) {
    struct stat st;
    // The mask also drops the file type and set-id bits: 0664 becomes 0644 and 0775 becomes 0755.
    // stat follows a link, so the file it points to supplies the bits.
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 0755;
    return 0755;
}

} // namespace

UpdatePackageEntry::~UpdatePackageEntry() { free(headerBlock); }

UpdatePackage::UpdatePackage(u64 buckets, u8 options) : m_options(options) {
    m_entries.Init(buckets, 1, ~0ull, -1);
}

UpdatePackage::~UpdatePackage() { FreeAll(); }

// The entries are deleted one by one first, as the table holds them only as untyped pointers.
// Clearing m_headerBlock makes Header() null again and lets the call be repeated.
void UpdatePackage::FreeAll() {
    for (CMyHashTable::Entry* e = m_entries.GetFirst(); e != nullptr; m_entries.GetNext(e))
        delete EntryOf(e);
    m_entries.RemoveAll();
    free(m_headerBlock);
    m_headerBlock = nullptr;
}

UpdatePackageEntry* UpdatePackage::Find(const char* name) const {
    CMyHashTable::Entry* e = m_entries.Find(name);
    return e != nullptr ? EntryOf(e) : nullptr;
}

// Takes ownership of entry only when it returns true; on false the caller still has to delete it.
// The full name is checked as well as the key, so a bad directory part is refused even with flat
// names.
bool UpdatePackage::Store(UpdatePackageEntry* entry) {
    const char* key = (m_options & kOptionFlatNames) != 0 ? LastComponent(entry->Name()) : entry->Name();
    if (!IsSafeUpdateEntryName(entry->Name()) || !IsSafeUpdateEntryName(key))
        return false;
    // A later entry of the same name replaces the earlier one.
    void* old = nullptr;
    // With flat names x/a and y/a share the key a, so the one that comes later in the package is
    // kept.
    if (m_entries.Remove(key, &old))
        delete static_cast<UpdatePackageEntry*>(old);
    return m_entries.Set(key, entry, 0) != nullptr;
}

i32 UpdatePackage::Load(const char* path) {
    CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
    if (path == nullptr || !file.OpenSequentialRead(path))
        return kZvupCannotOpen;
    return LoadFrom(&file);
}

i32 UpdatePackage::LoadSigned(const char* path, const char* publicKeyPath) {
    u8* data = nullptr;
    u64 size = 0;
    if (path == nullptr || !ReadUpdateFile(path, kUpdateSignedFileLimit, &data, &size))
        return kZvupCannotOpen;
    size_t nameLength = strlen(path) + strlen(kUpdateSignatureSuffix) + 1;
    char* sigName = static_cast<char*>(malloc(nameLength));
    u8* signature = nullptr;
    u64 signatureSize = 0;
    // Every failure from here to the verification, a missing signature file included, keeps this
    // code; only LoadFrom replaces it.
    i32 rc = kZvupBadSignature;
    if (sigName != nullptr) {
        snprintf(sigName, nameLength, "%s%s", path, kUpdateSignatureSuffix);
        if (ReadUpdateFile(sigName, kUpdateSignatureSize, &signature, &signatureSize) &&
            VerifyUpdateSignature(data, size, signature, static_cast<u32>(signatureSize), publicKeyPath) ==
                kUpdateSigOk) {
            // Parse exactly the bytes that were checked.
            CMyStreamStaticBuffer checked(data, size);
            rc = LoadFrom(&checked);
        }
    }
    free(signature);
    free(sigName);
    // The data can go now, since LoadFrom has copied the header block and the entry contents into
    // memory of their own.
    free(data);
    return rc;
}

i32 UpdatePackage::LoadFrom(CMyStream* source) {
    // A second load starts from an empty table, so entries of two packages never mix.
    FreeAll();
    u64 fileSize = source->GetSize();
    ZvupHeader head;
    if (fileSize == CMyStream::kSeekFailed || source->Seek(0, 0) != 0)
        return kZvupCannotOpen;
    // The header may be longer than the fixed part, and the extra bytes are kept in the block. Its
    // size is bounded by kMaxHeaderBlock and by the file before it is used for an allocation.
    if (!source->ReadExact(&head, kZvupHeaderSize) || memcmp(head.magic, kZvupMagic, 8) != 0 ||
        (head.flags & kZvupMultiEntry) == 0 || head.headerSize < kZvupHeaderSize ||
        head.headerSize > kMaxHeaderBlock || head.headerSize > fileSize)
        return kZvupFormat;
    m_headerBlock = static_cast<u8*>(malloc(head.headerSize));
    if (m_headerBlock == nullptr)
        return kZvupCannotOpen;
    memcpy(m_headerBlock, &head, kZvupHeaderSize);
    if (head.headerSize > kZvupHeaderSize &&
        !source->ReadExact(m_headerBlock + kZvupHeaderSize, head.headerSize - kZvupHeaderSize))
        return kZvupFormat;
    // The whole package is checked before any entry is decoded.
    if (source->CalcCrc32(true) != head.checksum)
        return kZvupChecksum;
    if (!source->SeekChecked(head.headerSize, 0))
        return kZvupFormat;
    // An entry that was read leaves the position at the start of the next. Only an exact hit on
    // the file size ends the loop well; a few stray bytes at the end are read as an entry header
    // and fail. A package without entries loads as an empty table.
    for (;;) {
        u64 position = source->Seek(0, 1);
        if (position == fileSize)
            break;
        i32 rc = ReadEntry(source, fileSize);
        if (rc != kZvupOk)
            return rc;
    }
    return kZvupOk;
}

i32 UpdatePackage::ReadEntry(CMyStream* source, u64 fileSize) {
    ZvupEntryHeader head;
    if (!source->ReadExact(&head, kZvupEntryHeaderSize) || head.magic != kZvupEntryMagic)
        return kZvupFormat;
    // The name must be there and end inside the entry header.
    if (head.headerSize <= kZvupEntryHeaderSize || head.headerSize > kZvupEntryHeaderSize + kZvupMaxName + 1)
        return kZvupFormat;
    // From here on there is a single way out, at the end, which deletes the entry unless Store has
    // taken it.
    UpdatePackageEntry* entry = new UpdatePackageEntry();
    entry->headerBlock = static_cast<u8*>(malloc(head.headerSize));
    // The size includes the closing zero: bin/a needs 6 bytes, so its header size is 28 + 6 = 34.
    u32 nameSize = head.headerSize - kZvupEntryHeaderSize;
    u64 position = source->Seek(0, 1);
    i32 rc = kZvupOk;
    if (entry->headerBlock == nullptr) {
        rc = kZvupCannotOpen;
    } else {
        memcpy(entry->headerBlock, &head, kZvupEntryHeaderSize);
        // Name() hands out this memory as a C string, so its last byte has to be zero. The data
        // size is held against the file before anything is copied.
        if (!source->ReadExact(entry->headerBlock + kZvupEntryHeaderSize, nameSize) ||
            entry->headerBlock[head.headerSize - 1] != 0 || position + nameSize + head.dataSize > fileSize)
            rc = kZvupFormat;
    }
    if (rc == kZvupOk) {
        // The flags are tested in a fixed order, so an entry with several bits set is treated as
        // unchanged first, then as a patch, then as bzip2.
        if ((head.flags & kZvupEntryUnchanged) != 0) {
            if (head.dataSize != 0)
                rc = kZvupFormat;
        } else if ((head.flags & kZvupEntryPatch) != 0) {
            if (source->CopyTo(&entry->data, head.dataSize) != head.dataSize)
                rc = kZvupFormat;
        } else if ((head.flags & kZvupEntryBzip2) != 0) {
            // The packed bytes need no limit of their own, being bounded by the file; the limit on
            // the decompressed size stops a small entry from growing without end.
            CMyStreamBuf packed(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
            if (source->CopyTo(&packed, head.dataSize) != head.dataSize)
                rc = kZvupFormat;
            else if (packed.Seek(0, 0) != 0 ||
                     Bzip2DecompressStream(&packed, &entry->data, 0, 0, false, kZvupMaxContent) != kBzip2StreamEnd)
                rc = kZvupChecksum;
        } else if (source->CopyTo(&entry->data, head.dataSize) != head.dataSize) {
            rc = kZvupFormat;
        }
        // The checksum is that of the finished file. A patch or unchanged entry can't be compared
        // yet, so ApplyPatches does it against the installed files.
        if (rc == kZvupOk && (head.flags & (kZvupEntryUnchanged | kZvupEntryPatch)) == 0 &&
            entry->data.CalcCrc32(false) != head.checksum)
            rc = kZvupChecksum;
    }
    if (rc == kZvupOk && !Store(entry))
        rc = kZvupFormat;
    if (rc != kZvupOk)
        delete entry;
    return rc;
}

// Works in memory only and changes no installed file. Entries already patched are skipped, so a
// repeated call doesn't apply a patch to its own result.
i32 UpdatePackage::ApplyPatches(const char* installDir) {
    const ZvupHeader* head = Header();
    if (head == nullptr || (head->flags & kZvupRefersInstalled) == 0)
        return kZvupNothingToPatch;
    for (CMyHashTable::Entry* e = m_entries.GetFirst(); e != nullptr; m_entries.GetNext(e)) {
        UpdatePackageEntry* entry = EntryOf(e);
        u32 flags = entry->Head()->flags;
        if ((flags & (kZvupEntryPatch | kZvupEntryUnchanged)) == 0 || entry->patched)
            continue;
        char path[PATH_MAX];
        CMyStreamHandle installed(INVALID_HANDLE_VALUE, 0);
        // The table key is used, not the stored name, so with flat names the file is sought where
        // WriteFiles will put it.
        if (!ResolveUpdateTarget(installDir, e->Key(), path, sizeof path) || !installed.OpenSequentialRead(path))
            return kZvupCannotOpen;
        if ((flags & kZvupEntryUnchanged) != 0) {
            if (installed.CalcCrc32(false) != entry->Head()->checksum)
                return kZvupChecksum;
            continue;
        }
        // The result needs its own buffer, because the patch is read from entry->data while the
        // result is being written. Only a result with the right checksum replaces the patch.
        CMyStreamBuf result(32768, kZvupMaxContent, 0, 0, 0);
        entry->data.Seek(0, 0);
        if (BsPatchStd(&installed, &result, &entry->data, kZvupMaxContent) != 0 ||
            result.CalcCrc32(false) != entry->Head()->checksum)
            return kZvupChecksum;
        entry->data.Clear();
        result.Seek(0, 0);
        if (result.CopyTo(&entry->data, ~0ull) != result.GetSize())
            return kZvupCannotOpen;
        // Set last, so that WriteFiles still refuses an entry whose copy above fell short.
        entry->patched = true;
    }
    return kZvupOk;
}

namespace {

// Writes one entry's data with the mode of the file it replaces.
bool WriteEntryContent(void* context, u64 index, const char* target, int fd) {
    // The index counts the names given to InstallFilesAsOne, so names and entries must be filled
    // in step.
    UpdatePackageEntry* entry = static_cast<UpdatePackageEntry**>(context)[index];
    // The umask must not decide the mode of a program file.
    CMyStreamHandle out(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), CMyStreamHandle::kNotOwned);
    // Loading and patching leave the position at the end of the data, so it is rewound before the
    // copy.
    entry->data.Seek(0, 0);
    u64 size = entry->data.GetSize();
    return fchmod(fd, ReplacementMode(target)) == 0 && entry->data.CopyTo(&out, ~0ull) == size && out.Close();
}

} // namespace

i32 UpdatePackage::WriteFiles(const char* installDir) {
    u64 count = m_entries.GetCount();
    const char** names = new const char*[count == 0 ? 1 : count];
    UpdatePackageEntry** entries = new UpdatePackageEntry*[count == 0 ? 1 : count];
    u64 used = 0;
    i32 rc = kZvupOk;
    // The entries that carry data.
    for (CMyHashTable::Entry* e = m_entries.GetFirst(); e != nullptr && rc == kZvupOk; m_entries.GetNext(e)) {
        UpdatePackageEntry* entry = EntryOf(e);
        u32 flags = entry->Head()->flags;
        if ((flags & kZvupEntryUnchanged) != 0)
            continue;
        // One raw patch ends the loop through its condition, and the installer is then not called
        // at all.
        if ((flags & kZvupEntryPatch) != 0 && !entry->patched)
            rc = kZvupUnappliedPatch;
        names[used] = e->Key();
        entries[used] = entry;
        used++;
    }
    if (rc == kZvupOk && !InstallFilesAsOne(installDir, names, used, WriteEntryContent, entries))
        rc = kZvupCannotWrite;
    delete[] entries;
    delete[] names;
    return rc;
}

void UpdatePackage::Print(FILE* out) const {
    const ZvupHeader* head = Header();
    if (head == nullptr)
        return;
    // The header fields may fill all 16 bytes without a closing zero. The zero in text[16] serves
    // both, as the second copy doesn't reach it.
    char text[17];
    memcpy(text, head->orgFileName, 16);
    text[16] = 0;
    fprintf(out, "orgfilename %s\n", text);
    memcpy(text, head->type, 16);
    fprintf(out, "Type: %s\n", text);
    // Versions are padded to nine digits: 1203 prints as 000001203.
    fprintf(out, "version: %.9u -> %.9u\n", head->fromVersion, head->toVersion);
    fprintf(out, "flags/crc/headsize: %X, %.8X, %u\n", head->flags, head->checksum, head->headerSize);
    for (CMyHashTable::Entry* e = m_entries.GetFirst(); e != nullptr; m_entries.GetNext(e)) {
        const ZvupEntryHeader* entry = EntryOf(e)->Head();
        fprintf(out, "- %s\n", e->Key());
        fprintf(out, "  flags/crc: %X, %.8X\n", entry->flags, entry->checksum);
        fprintf(out, "  headsize/datasize %u, %u\n", entry->headerSize, entry->dataSize);
    }
}

bool UnpackSingleZvup(CMyStream* source, CMyStream* target, ZvupHeader* header) {
    ZvupHeader head;
    if (source->Seek(0, 0) != 0 || !source->ReadExact(&head, kZvupHeaderSize) ||
        memcmp(head.magic, kZvupMagic, 8) != 0 || !source->SeekChecked(head.headerSize, 0))
        return false;
    if ((head.flags & kZvupBzip2Body) != 0) {
        if (Bzip2DecompressStream(source, target, 0, 0, false, kZvupMaxContent) != kBzip2StreamEnd)
            return false;
    } else {
        u64 size = source->GetSize();
        if (size == CMyStream::kSeekFailed || source->CopyTo(target, ~0ull) != size - head.headerSize)
            return false;
    }
    // The checksum covers the unpacked body, so target must be readable too. It has been written
    // by now, and on false the caller must discard its content.
    if (target->Flush() < 0 || target->CalcCrc32(false) != head.checksum)
        return false;
    if (header != nullptr)
        *header = head;
    return true;
}

bool PackSingleZvup(CMyStream* source, CMyStream* target, const ZvupHeader* headerTemplate) {
    ZvupHeader head = *headerTemplate;
    memcpy(head.magic, kZvupMagic, 8);
    head.headerSize = kZvupHeaderSize;
    // Taken before compression, because UnpackSingleZvup compares it with the decoded body.
    head.checksum = source->CalcCrc32(false);
    CMyStreamBuf packed(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    CMyStream* body = source;
    source->Seek(0, 0);
    if ((head.flags & kZvupBzip2Body) != 0) {
        if (Bzip2CompressStream(source, &packed, 30, 9, 0) != kBzip2StreamEnd)
            return false;
        packed.Seek(0, 0);
        body = &packed;
    }
    u64 size = body->GetSize();
    return target->Write(&head, kZvupHeaderSize) == kZvupHeaderSize && body->CopyTo(target, ~0ull) == size &&
           target->Flush() >= 0;
}
