#pragma once
// The two HTML escapers of generated pages, as replacement tables for
// FString::ApplyReplacer.

#include "core/strings/FString.h"
#include "core/strings/FStringReplacer.h"

// Element text: blank "&nbsp;", LF "<BR>" CR LF, CR removed, "<" "&lt;",
// ">" "&gt;", "&" "&amp;", double quote "&quot;".
void InitHtmlTextEscaper(FStringReplacer& replacer);
// Page text: as element text, but blanks stay blanks, so that a text reads
// (and wraps) as it was written.
void InitHtmlPageTextEscaper(FStringReplacer& replacer);
// Attribute values: blank "&#32;", LF "&#10;", CR "&#13;", "<" "&lt;",
// ">" "&gt;", "&" "&amp;", double quote "&quot;". No CR or LF survives, so
// an escaped value is also safe inside a header line.
void InitHtmlAttributeEscaper(FStringReplacer& replacer);

// Escapes text in place with the process's text escaper.
void EscapeHtmlText(FString& text);
// Escapes text in place with the process's attribute escaper.
void EscapeHtmlAttribute(FString& text);
// Makes url safe as the target of a link: a URL whose scheme is not http or
// https (any case) becomes empty; any other is attribute-escaped. Returns
// false when the URL was refused.
bool MakeSafeLinkTarget(FString& url);
