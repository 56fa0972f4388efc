#pragma once
// The engine's file-header recognition, for the object scan.

#include "core/winport/WinTypes.h"
#include "platform/zorvekq7/Q7LeadSignatures.h"

// Bytes of an object's head that the recognition looks at.
constexpr u32 kQ7HeadBytes = 512;

// True when the head begins an archive (the types Q8IsMzPEOrArchive holds
// back, executables aside).
bool Q7HasArchiveHead(const u8* head, u32 length);

// True when the head begins an archive that no reader here takes (or holds
// one behind leading bytes, where 7z finds it): not scanned. behind, when
// complete, is what a walk over the same bytes found (it is not walked
// again).
bool Q7HasUnreadArchiveHead(const u8* head, u32 length, const Q7Behind* behind = nullptr);
