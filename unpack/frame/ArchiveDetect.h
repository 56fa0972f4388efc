#pragma once
// Archive type detection: the type code (ArchiveTypes.h) of a stream,
// from the magic numbers of its first 512 bytes, the last 4096 bytes (a ZIP
// end record, a DWC trailer) and the name's extension; for MZ executables,
// the archive carried inside (a self-extracting archive) with where it
// starts and ends. The stream's content is untrusted; detection reads a
// fixed, small amount of it.

#include "core/winport/WinTypes.h"

class CMyStream;

// The type code, or 0. The outputs are written only when a detection says
// so; callers set them to 0 first. Without useSize the stream size counts as
// 0 and only the head tests run. fileTypeHint (may be null) receives 467
// for a ZIP whose first member is an Office Open XML content-type list.
u32 DetectArchiveType(CMyStream* stream, const wchar_t* name, bool useSize, u64* startOffset, u64* endOffset,
                      u64* zipDataOffset, u32* fileTypeHint);
// DetectArchiveType with the outputs discarded.
u32 GetArchiveType(CMyStream* stream, const wchar_t* name, bool useSize);
// For MZ executables: 0 or one of 6, 14, 21, 25, 26, 27, 29.
u32 DetectSfxArchive(CMyStream* stream, u64* startOffset, u64* endOffset, u64* zipDataOffset);

// ZIP container probes by the names in the central directory. Each keeps the
// stream position.
bool IsAndroidPackageZip(CMyStream* stream);
bool IsOfficeOpenXmlZip(CMyStream* stream);
bool IsOpenDocumentZip(CMyStream* stream);
// 468 Android package, 467 Office Open XML, 469 OpenDocument, 470 the
// OpenDocument manifest-and-description pair, else 0.
u32 GetZipDocumentFileType(CMyStream* stream);
// The file-type code of the stream's archive type (document kinds for ZIP
// containers); 0 when no archive is recognised.
u32 GetArchiveFileType(CMyStream* stream, bool useSize);
