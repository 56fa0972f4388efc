#pragma once
// The test of the service's working directories (temporary files, spool,
// store, quarantine, certificates, log directories).

#include "core/strings/FString.h"

// Normalises directory in place (backslashes become "/", a "/" is appended
// when missing). Without test: true. Otherwise creates and deletes the file
// "_ctest_" there; when that fails, appends a warning to messages, creates
// every level of the directory, and tries again. On failure appends
// "ERROR: Failed to create directory '<directory>' (specified via option
// '<optionName>') - aborting" and a hint to messages and returns false; after
// creating the directory appends "Directory created successfull".
bool CheckDirectoryWritable(FString& messages, FString& directory, const char* optionName, bool test);
