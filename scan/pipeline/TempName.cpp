/*
 * Builds the calling thread's spool file name; a null directory counts as empty.
 */
#include "scan/pipeline/TempName.h"

#include "core/winport/ThreadClock.h"

void MakeContentTempName(const char* directory, FString& out) {
    out.Empty();
    out.AppendFormat("%scontent-%08x", directory != nullptr ? directory : "", GetCurrentThreadId());
}
