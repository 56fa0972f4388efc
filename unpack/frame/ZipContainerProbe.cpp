// ZIP containers told apart by the names in their central directory:
// Android packages, Office Open XML and OpenDocument documents.
#include <cstdlib>

#include "streams/stream/CMyStream.h"
#include "unpack/frame/ArchiveBehindLeadingBytes.h"
#include "unpack/frame/ArchiveDetect.h"
#include "unpack/frame/ArchiveTypes.h"
#include "unpack/zip/CUnZip.h"

namespace {

const char* const kAndroid[] = {"AndroidManifest.xml", "classes.dex", "resources.arsc"};
const char* const kOfficeOpenXml[] = {"[Content_Types].xml", "_rels/.rels", "docProps/app.xml", "docProps/core.xml"};
const char* const kOpenDocument[] = {"META-INF/manifest.xml", "content.xml", "meta.xml", "styles.xml"};
const char* const kOpenDocumentPair[] = {"META-INF/manifest.xml", "description.xml"};

// True when the archive's central directory holds each of the count names. The stream's position
// is put back afterwards, so callers can run several probes in a row on one stream.
bool HasAll(CMyStream* stream, const char* const* names, u32 count) {
    if (stream == nullptr) return false;
    u64 position = stream->Seek(0, 1);
    bool result;
    {
        // The inner block ends this reader's life before the position is restored, so nothing it
        // does to the stream can come later.
        CUnZip zip(stream, 0);
        result = zip.ContainsAllNames(names, count);
    }
    if (position != CMyStream::kSeekFailed) stream->Seek(i64(position), 0);
    return result;
}

// The file type of an archive that 7z finds behind leading bytes within the
// first kLeadSearch bytes; 0 when there is none of a known type.
u32 ArchiveBehindLeadingBytesFileType(CMyStream* stream) {
    constexpr u32 kLeadSearch = 65536;
    u8* head = static_cast<u8*>(malloc(kLeadSearch));
    // free accepts null, so one exit serves both the failed allocation and the failed seek.
    if (head == nullptr || stream->Seek(0, 0) != 0) {
        free(head);
        return 0;
    }
    u32 n = 0;
    // A read may return less than asked; a stream shorter than kLeadSearch ends the loop with a
    // smaller n.
    while (n < kLeadSearch) {
        const u32 got = stream->Read(head + n, kLeadSearch - n);
        if (got == 0) break;
        n += got;
    }
    const ArchiveSignature* found = FindArchiveBehindLeadingBytes(head, n);
    // found is still used after this, so it must not point into the head buffer.
    free(head);
    return found != nullptr && found->archiveType != kArchiveUnknown ? GetArchiveTypeFileType(found->archiveType) : 0;
}

}  // namespace

bool IsAndroidPackageZip(CMyStream* stream) { return HasAll(stream, kAndroid, 3); }

bool IsOfficeOpenXmlZip(CMyStream* stream) { return HasAll(stream, kOfficeOpenXml, 4); }

bool IsOpenDocumentZip(CMyStream* stream) {
    return HasAll(stream, kOpenDocument, 4) || HasAll(stream, kOpenDocumentPair, 2);
}

// The first match wins, so the order matters for an archive that fits several name sets: one
// holding both OpenDocument sets gives 469, not 470.
u32 GetZipDocumentFileType(CMyStream* stream) {
    if (IsAndroidPackageZip(stream)) return 468;
    if (IsOfficeOpenXmlZip(stream)) return 467;
    if (HasAll(stream, kOpenDocument, 4)) return 469;
    if (HasAll(stream, kOpenDocumentPair, 2)) return 470;
    return 0;
}

// For a ZIP, a document type recognised by its names beats the detector's hint, and the hint beats
// the number mapped from the archive type. The search behind leading bytes runs just when the
// detector finds no type. The three offsets are needed for the call and then dropped.
u32 GetArchiveFileType(CMyStream* stream, bool useSize) {
    u64 start = 0, end = 0, zipData = 0;
    u32 hint = 0;
    u32 type = DetectArchiveType(stream, nullptr, useSize, &start, &end, &zipData, &hint);
    if (type == kArchiveUnknown) return ArchiveBehindLeadingBytesFileType(stream);
    if (type == kArchiveZip) {
        u32 document = GetZipDocumentFileType(stream);
        if (document != 0) return document;
        return hint != 0 ? hint : GetArchiveTypeFileType(type);
    }
    return hint != 0 ? hint : GetArchiveTypeFileType(type);
}
