/*
 * Names a part's body from its leading bytes, falling back to the type code its stream recorded
 * during writing. Both public functions go through DocumentName, which rewinds and reads the body,
 * so callers must not rely on the stream position.
 */
#include "filterlib/antispam/PartFileTypeName.h"

#include <cstdio>
#include <cstring>

#include "codecs/mime/CMimePart.h"
#include "filterlib/antispam/SpamCheckStream.h"
#include "streams/stream/CMyStream.h"

namespace {

constexpr const char kPdfName[] = "Adobe Acrobat Document";
constexpr const char kRtfName[] = "Richtext Document";
// PDF readers accept the header anywhere in the first 1024 bytes.
constexpr u32 kPdfHeaderWindow = 1024;

// The document name of the body, or null.
const char* DocumentName(CMimePartFile* part) {
    CMyStream* body = part != nullptr ? part->body : nullptr;
    if (body == nullptr || body->Seek(0, 0) != 0)
        return nullptr;
    char head[kPdfHeaderWindow + 1];
    u32 got = 0;
    // Read may return less than asked, so pieces are gathered until the window is full or a read
    // gives 0.
    for (u32 n; got < kPdfHeaderWindow && (n = body->Read(head + got, kPdfHeaderWindow - got)) != 0;)
        got += n;
    // RTF counts only at offset 0 and is tested first, so an RTF text containing "%PDF-" stays
    // RTF.
    if (got >= 5 && std::memcmp(head, "{\\rtf", 5) == 0)
        return kRtfName;
    // The bound keeps the compare inside the bytes read: with got = 1024 the last start is 1019.
    for (u32 i = 0; i + 5 <= got; ++i)
        if (head[i] == '%' && std::memcmp(head + i, "%PDF-", 5) == 0)
            return kPdfName;
    return nullptr;
}

}  // namespace

const char* PartFileTypeName(CMimePartFile* part, char* buffer) {
    if (const char* name = DocumentName(part)) {
        std::snprintf(buffer, kPartTypeNameSize, "%s", name);
        return buffer;
    }
    // A null part or a body of another stream class gives "0".
    const auto* checked = part != nullptr ? dynamic_cast<const CMyStreamSpamCheck*>(part->body) : nullptr;
    std::snprintf(buffer, kPartTypeNameSize, "%d", checked != nullptr ? checked->FileType() : 0);
    return buffer;
}

bool IsLinkDocument(CMimePartFile* part) { return DocumentName(part) != nullptr; }
