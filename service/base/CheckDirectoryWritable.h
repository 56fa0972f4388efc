#pragma once
// The test of the service's working directories (temporary files, spool,
// store, quarantine, certificates, log directories).

#include "core/strings/FString.h"

// Normalises directory in place (backslashes become "/", a "/" is appended
// when missing). Without test: true. Otherwise creates and deletes the file
// "_ctest_" there. A directory that does not exist yet is made, every level,
// and noted on one line "Created directories: <dir> <dir>..." of messages,
// shared by the directories made one after another. Any other failure
// appends a warning to messages, creates every level of the directory, and
// tries again; on failure it appends "ERROR: Failed to create directory
// '<directory>' (specified via option '<optionName>') - aborting" and a hint
// and returns false, else "Directory created successfull".
bool CheckDirectoryWritable(FString& messages, FString& directory, const char* optionName, bool test);
