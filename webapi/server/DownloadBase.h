#pragma once
// The last line of a configuration download: the digest of the service's
// text the download was made from, as the download shows it (secrets
// masked), so that an upload of the file, in the same session or one long
// after, is tied to the configuration it was made from. To the loader it is
// a comment: the file stays a configuration and every other line keeps its
// number.
//
// Reads uploaded texts: untrusted; a line is a base line only in the exact
// form written here.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"

namespace WebApi {

// SHA-256 (lower-case hex) of lines as a download shows them: each line
// with its secrets masked, followed by a line feed.
void DigestShownText(const CMyStringListT& lines, FString& hex);

// The base line for a download made from base (no line end).
void DownloadBaseLine(const CMyStringListT& base, FString& line);

enum class DownloadBase { kNone, kFound, kConflict };

// Finds the base lines of the uploaded text [text, end) and writes the
// text without them to out: a base line followed by nothing but blank
// lines is dropped, one further up becomes an empty line, so that every
// other line keeps its number. kFound with the digest in hex, kConflict
// when two base lines name different texts (two downloads pasted
// together), kNone (out untouched) without a base line.
DownloadBase TakeDownloadBase(const char* text, const char* end, FString& hex, FString& out);

} // namespace WebApi
