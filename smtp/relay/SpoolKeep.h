#pragma once
// Keeping spool files aside: the scan-error folder (mails whose scan broke
// off) and the dead-letter folder (mails given up without a notice to their
// sender). Both lie in the spool directory beside in/, scan/ and out/.

#include "core/strings/FString.h"

constexpr const char kScanErrorFolder[] = "scanerror/";
constexpr const char kDeadLetterFolder[] = "deadletter/";

// The spool directory of the current snapshot, with its trailing '/' (the
// send queue's parent); false without a snapshot.
bool GetSpoolDirectory(FString& out);

// The file name part of path: after its last '/' or '\\', or after a ':'
// met first when searching backwards.
const char* SpoolFileNamePart(const char* path);

// Copies the file at path into folder of the spool directory under its own
// name (creating the folder), never replacing a file there. The copy is on
// disk before it returns true.
bool CopyToSpoolFolder(const char* path, const char* folder);

// Moves the file at path into folder of the spool directory under its own
// name (creating the folder). True when moved; the target path goes to
// target when not null.
bool MoveToSpoolFolder(const char* path, const char* folder, FString* target);
