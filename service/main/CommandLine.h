#pragma once
// The command line of vigilox_l64: one executable that is the gateway
// service and its command-line toolbox. The first argument selects the tool
// (compared without regard to case); anything else goes to the service
// framework, and what that does not handle prints the usage text.

// Raises the open-file limit, dispatches on the first argument and returns
// the process exit status.
int VigiloxMain(int argc, char** argv);

// Raises RLIMIT_NOFILE (soft and hard) to the largest value the system
// accepts, halving from 0xFFFFFFFF80000000 down to (not including) 1023 or
// less.
void RaiseOpenFileLimit();

// "-version" ["-vdb"]: prints the version line and notice; the exit status
// is major * 100 + minor.
int RunVersionTool(int argc, char** argv);

// "-trimdir" with its options: deletes the oldest files of a pattern until
// their total size is below the limit; the exit status is the number of
// files deleted, 255 for invalid arguments or when the same pattern is
// already being trimmed.
int RunTrimDirTool(int argc, char** argv);

// "-run": the service in the foreground with a console; 0 when it stopped.
int RunInForeground();

// Prints the version line and the usage text with "%exe%" replaced by
// exeName.
void PrintUsage(const char* exeName);
