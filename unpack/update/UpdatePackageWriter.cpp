/*
 * Builds a multi-entry package by appending entries to m_body and putting the header in front when
 * saving. AddFile, AddPatch and AddUnchanged prepare the data and pass it to AddEntry, which
 * writes the entry header, the name and the data in the order UpdatePackage reads them. The header
 * comes last because its checksum and flags depend on all the entries, so add them before SaveTo
 * or Save.
 */
#include "unpack/update/UpdatePackageWriter.h"

#include <cstdlib>
#include <cstring>

#include "codecs/compress/BsDiff.h"
#include "codecs/compress/Bzip2Stream.h"
#include "streams/stream/ReplaceFileWith.h"
#include "unpack/update/UpdatePaths.h"

namespace {

// Copies at most size - 1 characters of text into a zero-padded field.
void SetField(char* field, size_t size, const char* text) {
    memset(field, 0, size);
    // A null text leaves the field all zero; a text of 20 characters in a 16-byte field keeps 15.
    if (text != nullptr)
        strncpy(field, text, size - 1);
}

} // namespace

i32 UpdatePackageWriter::AddEntry(const char* name, u32 flags, u32 checksum, CMyStream* data, u64 fileTime) {
    if (!IsSafeUpdateEntryName(name) || strlen(name) > kZvupMaxName)
        return kZvupFormat;
    u64 size = data != nullptr ? data->GetSize() : 0;
    // The entry header holds the size in 32 bits, so data of 4 GiB or more is refused, not cut.
    if (size > 0xFFFFFFFFull)
        return kZvupCannotWrite;
    u32 nameSize = static_cast<u32>(strlen(name)) + 1;
    ZvupEntryHeader head{kZvupEntryMagic, static_cast<u32>(size), kZvupEntryHeaderSize + nameSize, checksum, flags,
                         fileTime};
    // Goes to the end first, because SaveTo moves the position.
    m_body.Seek(0, 2);
    if (m_body.Write(&head, kZvupEntryHeaderSize) != kZvupEntryHeaderSize || m_body.Write(name, nameSize) != nameSize)
        return kZvupCannotWrite;
    if (data != nullptr && (data->Seek(0, 0) != 0 || data->CopyTo(&m_body, ~0ull) != size))
        return kZvupCannotWrite;
    // Without this flag ApplyPatches would return at once and leave the patches raw.
    if ((flags & (kZvupEntryPatch | kZvupEntryUnchanged)) != 0)
        m_flags |= kZvupRefersInstalled;
    return kZvupOk;
}

i32 UpdatePackageWriter::AddFile(const char* name, CMyStream* content, bool compress, u64 fileTime) {
    // Taken from the plain content, as the reader compares it after decompressing.
    u32 checksum = content->CalcCrc32(false);
    if (!compress)
        return AddEntry(name, 0, checksum, content, fileTime);
    CMyStreamBuf packed(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    content->Seek(0, 0);
    if (Bzip2CompressStream(content, &packed, 30, 9, 0) != kBzip2StreamEnd)
        return kZvupCannotWrite;
    return AddEntry(name, kZvupEntryBzip2, checksum, &packed, fileTime);
}

i32 UpdatePackageWriter::AddPatch(const char* name, CMyStream* installed, CMyStream* content, u64 fileTime) {
    u32 checksum = content->CalcCrc32(false);
    CMyStreamBuf patch(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    installed->Seek(0, 0);
    // The checksum has read through content, so both streams are rewound before the comparison.
    content->Seek(0, 0);
    if (BsDiffStd(installed, content, &patch) != 0)
        return kZvupCannotWrite;
    return AddEntry(name, kZvupEntryPatch, checksum, &patch, fileTime);
}

i32 UpdatePackageWriter::AddUnchanged(const char* name, CMyStream* installed, u64 fileTime) {
    // Null data gives a data size of 0, which ReadEntry demands of an unchanged entry.
    return AddEntry(name, kZvupEntryUnchanged, installed->CalcCrc32(false), nullptr, fileTime);
}

i32 UpdatePackageWriter::SaveTo(CMyStream* target, u32 fromVersion, u32 toVersion, const char* type,
                                const char* orgFileName) {
    ZvupHeader head{};
    memcpy(head.magic, kZvupMagic, 8);
    head.headerSize = kZvupHeaderSize;
    SetField(head.orgFileName, sizeof head.orgFileName, orgFileName);
    head.fromVersion = fromVersion;
    head.toVersion = toVersion;
    // Covers the entries only; the header can't be included, since it holds this value.
    head.checksum = m_body.CalcCrc32(false);
    head.flags = m_flags;
    SetField(head.type, sizeof head.type, type);
    u64 size = m_body.GetSize();
    m_body.Seek(0, 0);
    bool ok = target->Write(&head, kZvupHeaderSize) == kZvupHeaderSize && m_body.CopyTo(target, ~0ull) == size &&
              target->Flush() >= 0;
    return ok ? kZvupOk : kZvupCannotWrite;
}

i32 UpdatePackageWriter::Save(const char* path, u32 fromVersion, u32 toVersion, const char* type,
                              const char* orgFileName) {
    bool ok = ReplaceFileWith(path, 0644, [&](CMyStream* out) {
        return SaveTo(out, fromVersion, toVersion, type, orgFileName) == kZvupOk;
    });
    return ok ? kZvupOk : kZvupCannotWrite;
}
