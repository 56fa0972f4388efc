#pragma once
// Decoding of HTML character entities into single bytes of Windows-1252, for
// HTML text taken from mails and web pages (untrusted input).

// Copies text into out (may be text itself; decoding never lengthens) and
// ends it with 0. At "&", a name of at most 6 characters followed by ";" is
// looked up (with case) in the table of 100 entities and replaced by its
// byte; an unknown name starting with "#" gives the byte of its decimal
// number (read as strtol does, so "&#x41;" reads 0) when that lies in 1-255,
// "?" otherwise. "&" without such a name is copied. "&nbsp;" and "&#160;"
// give a blank. Returns out.
char* DecodeHtmlEntities(char* out, const char* text);
