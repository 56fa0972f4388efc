#pragma once
// The password and soft-shutdown tools of the command line: they talk to
// the running service through the remote-manager client, print the outcome
// and return the process exit status (0 success, 1 failure). argv[1] is the
// tool's option.

#include "core/winport/WinTypes.h"

// "-passwd <user> [password]": without a password it is read twice from the
// terminal without echo.
int RunPasswordTool(int argc, char** argv);
// "-stop_soft [seconds]": at least (and by default) 180 seconds. The
// service of serviceName that ran when the tool began is waited for until
// it has ended (up to those seconds again): "Shutdown FINISHED" means it no
// longer runs.
int RunSoftShutdownTool(int argc, char** argv, const char* serviceName);

// Reads a line from standard input with echo off into buffer (size bytes
// with the zero): up to CR or LF (not stored) or size - 1 characters. False
// (terminal restored) on Ctrl-C, end of input or a read error.
bool ReadHiddenLine(char* buffer, u32 size);
