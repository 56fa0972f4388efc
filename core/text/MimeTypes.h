#pragma once
// MIME type of a file name by its extension, from a built-in table.

// The type of the first table row whose extension equals the text after the
// last "." of name (the whole name when it has no "."), letters compared
// without regard to case. A null or empty name, and an unknown extension,
// give "application/octet-stream". Returns a constant text.
const char* GetMimeTypeByExtension(const char* name);
