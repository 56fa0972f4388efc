#pragma once
// Reduction of an HTML text (from mails: untrusted input) to plain text, for
// the plain body that receives an inserted text and for mail summaries.

// Converts the zero-terminated HTML text in into plain text in out, which
// may be in itself; the output is never longer than the input.
// Tags are dropped: a line-break tag ("<br>", "<p>", "</p>", "</tr>",
// "</div>", "</h1>" ... "</h9>") gives CR LF, "<td>" a blank, and the text
// behind a tag is preceded by one blank. CR and LF of the text are dropped.
// Everything up to "</head>" after a "<head>" is removed, style and script
// elements are skipped whole, a ">" inside a double-quoted attribute does
// not end its tag, and HTML entities are decoded at the end.
void HtmlToText(char* out, const char* in);
