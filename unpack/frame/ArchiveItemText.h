#pragma once
// The current item of an open archive as text: its name in UTF-8 and its
// content in memory, for readers that walk an archive's items.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class CArchiveHandle;
class CMyStreamBuf;

// The current item's name (already in the handle's safe form) as UTF-8.
void ArchiveItemNameUtf8(CArchiveHandle& archive, FString& name);

// Extracts the current item (check value tested) into a new memory stream
// positioned at its start; at most maxBytes are extracted. Null when the
// item does not extract or memory is short; the caller deletes the stream.
CMyStreamBuf* ExtractArchiveItemToMemory(CArchiveHandle& archive, u64 maxBytes);
