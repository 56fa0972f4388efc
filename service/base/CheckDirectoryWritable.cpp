#include "service/base/CheckDirectoryWritable.h"

#include "streams/ffile/FilePathHelpers.h"

bool CheckDirectoryWritable(FString& messages, FString& directory, const char* optionName, bool test) {
    directory.NormalizeSlashes(3);
    if (!test) return true;
    const char* path = directory.CStr();
    if (ProbeDirectoryWritable(path)) return true;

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
