#pragma once
// The command-line tools that talk to the running service through the
// remote-manager client: each prints its outcome and returns the process
// exit status (0 success, 1 failure). argv[1] is the tool's option.

#include "core/winport/WinTypes.h"

int RunImportReportStoreTool(int argc, char** argv);
int RunExportReportStoreTool(int argc, char** argv);
int RunSupportZipTool(int argc, char** argv);
// "-passwd <user> [password]": without a password it is read twice from the
// terminal without echo.
int RunPasswordTool(int argc, char** argv);
// "-stop_soft [seconds]": at least (and by default) 180 seconds.
int RunSoftShutdownTool(int argc, char** argv);

// Reads a line from standard input with echo off into buffer (size bytes
// with the zero): up to CR or LF (not stored) or size - 1 characters. False
// (terminal restored) on Ctrl-C, end of input or a read error.
bool ReadHiddenLine(char* buffer, u32 size);
