#pragma once
// The file-type name of a mail part's body as the antispam scan names it:
// "Adobe Acrobat Document" for a PDF, "Richtext Document" for an RTF text,
// else the file-type code that the part's spam-check stream found, as
// decimal text.

#include "core/winport/WinTypes.h"

class CMimePartFile;

// Longest name written, with its terminating zero.
constexpr u32 kPartTypeNameSize = 32;

// Reads the body's first bytes (its position changes). Returns buffer
// (kPartTypeNameSize bytes).
const char* PartFileTypeName(CMimePartFile* part, char* buffer);

// True when the body is a PDF or an RTF text, the attachments whose links
// the scan collects.
bool IsLinkDocument(CMimePartFile* part);
