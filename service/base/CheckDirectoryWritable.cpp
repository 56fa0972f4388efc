#include "service/base/CheckDirectoryWritable.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "streams/ffile/FilePathHelpers.h"

namespace {

constexpr char kCreatedLine[] = "Created directories:";

bool IsMissing(const char* path) {
    struct stat info;
    return stat(path, &info) != 0 && errno == ENOENT;
}

bool IsDirectory(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Why no file can be made in the directory path, as the system tells it.
const char* NotWritableReason(const char* path) {
    if (access(path, W_OK) != 0) return strerror(errno);
    return "no file can be created in it";
}

// The directories made for a fresh tree share one line of messages: the
// last line when it is that line already, else a new one.
void NoteCreated(FString& messages, const char* path) {
    const char* text = messages.CStr();
    const u32 length = messages.Length();
    u32 lineStart = length;
    if (length != 0 && text[length - 1] == '\n') {
        lineStart = length - 1;
        while (lineStart > 0 && text[lineStart - 1] != '\n') lineStart--;
    }
    if (length != 0 && lineStart < length &&
        std::strncmp(text + lineStart, kCreatedLine, sizeof kCreatedLine - 1) == 0) {
        messages.CutRight(1);
    } else {
        messages.AppendCString(kCreatedLine);
    }
    messages.AppendFormat(" %s\n", path);
}

} // namespace

bool CheckDirectoryWritable(FString& messages, FString& directory, const char* optionName, bool test) {
    directory.NormalizeSlashes(3);
    if (!test) return true;
    const char* path = directory.CStr();
    if (ProbeDirectoryWritable(path)) return true;

    // A directory that is not there yet (a fresh tree) is simply made.
    if (IsMissing(path)) {
        MakeDirectoryLevels(path);
        if (ProbeDirectoryWritable(path)) {
            NoteCreated(messages, path);
            return true;
        }
    }
    // A directory that is there is not made again: the operator learns why
    // the service cannot write in it.
    if (IsDirectory(path)) {
        messages.AppendFormat("ERROR: Directory '%s' (specified via option '%s') is not writable: %s - aborting\n"
                              "Make the directory writable for the service\n",
                              path, optionName, NotWritableReason(path));
        return false;
    }
    messages.AppendFormat("Warning: File-write in directory '%s' failed - trying to create directory\n", path);
    MakeDirectoryLevels(path);
    if (!ProbeDirectoryWritable(path)) {
        messages.AppendFormat("ERROR: Failed to create directory '%s' (specified via option '%s') - aborting\n"
                              "Create the directory manually and ensure it is writable\n",
                              path, optionName);
        return false;
    }
    messages.AppendCString("Directory created successfull\n");
    return true;
}
