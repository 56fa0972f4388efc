/*
 * Ties a downloaded configuration to the text it was made from. DownloadBaseLine digests the
 * masked lines and wraps the hex in a comment line; TakeDownloadBase later scans an uploaded text
 * for such lines, hands back the digest and cuts them out. Both sides rely on the same prefix and
 * digest length, so changing either makes base lines in files already downloaded unrecognised.
 */
#include "webapi/server/DownloadBase.h"

#include <string.h>

#include "config/SecretRedaction.h"
#include "remotemgr/ConfigTextDigest.h"

namespace WebApi {

namespace {

constexpr char kPrefix[] = "# download base ";
constexpr char kNote[] =
    " (an upload of this file is refused when the configuration was changed since)";
constexpr u32 kDigestLength = 64;

// The digest a base line [line, end) names; false when it is no base line.
bool ReadBaseLine(const char* line, const char* end, FString& hex) {
    while (line < end && (*line == ' ' || *line == '\t'))
        ++line;
    const size_t prefix = sizeof(kPrefix) - 1;
    // The length is tested first, so the memcmp and the digest loop stay inside the line: 16
    // prefix bytes plus 64 digits need at least 80.
    if (static_cast<size_t>(end - line) < prefix + kDigestLength ||
        memcmp(line, kPrefix, prefix) != 0)
        return false;
    const char* digest = line + prefix;
    // strchr also finds the terminating 0 of its string, so a 0 byte has to be ruled out
    // separately.
    for (u32 i = 0; i < kDigestLength; ++i)
        if (digest[i] == 0 || strchr("0123456789abcdef", digest[i]) == nullptr) return false;
    // The digest ends there: the note behind it may have been edited.
    if (digest + kDigestLength < end && digest[kDigestLength] != ' ' &&
        digest[kDigestLength] != '\t')
        return false;
    hex.Assign(reinterpret_cast<const u8*>(digest), kDigestLength);
    return true;
}

// An empty range counts as blank, so a base line that ends the text without a line feed is still
// the last one.
bool IsBlank(const char* p, const char* end) {
    for (; p < end; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
    return true;
}

} // namespace

void DigestShownText(const CMyStringListT& lines, FString& hex) {
    CMyStringListT shown;
    FString_G line;
    for (const CMyStringListT::Node* node = lines.head; node != nullptr; node = node->next) {
        // Masking comes before hashing, so a change that masking hides leaves the digest the same.
        RedactConfigLine(line, node->Text());
        shown.AddTail(line.CStr(), line.Length());
    }
    DigestConfigLines(shown, hex);
}

void DownloadBaseLine(const CMyStringListT& base, FString& line) {
    FString_G hex;
    DigestShownText(base, hex);
    line.Format("%s%s%s", kPrefix, hex.CStr(), kNote);
}

DownloadBase TakeDownloadBase(const char* text, const char* end, FString& hex, FString& out) {
    DownloadBase found = DownloadBase::kNone;
    FString_G kept, digest;
    const char* copied = text; // text before this is in kept
    for (const char* line = text; line < end;) {
        const char* lf =
            static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* lineEnd = lf != nullptr ? lf : end;
        const char* next = lf != nullptr ? lf + 1 : end;
        const char* content = lineEnd > line && lineEnd[-1] == '\r' ? lineEnd - 1 : lineEnd;
        if (!ReadBaseLine(line, content, digest)) {
            line = next;
            continue;
        }
        if (found == DownloadBase::kNone)
            hex.AssignFString(digest);
        else if (!hex.Equals(digest.CStr()))
            return DownloadBase::kConflict;
        found = DownloadBase::kFound;
        kept.Append(reinterpret_cast<const u8*>(copied), static_cast<u32>(line - copied));
        // The last line goes whole; one further up leaves its line end.
        copied = IsBlank(next, end) ? next : content;
        line = next;
    }
    if (found == DownloadBase::kNone) return found;
    kept.Append(reinterpret_cast<const u8*>(copied), static_cast<u32>(end - copied));
    // Written only after the whole scan, so a conflict leaves out untouched too, though hex then
    // holds the first digest.
    out.AssignFString(kept);
    return found;
}

} // namespace WebApi
