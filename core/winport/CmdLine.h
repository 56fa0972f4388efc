#pragma once
// Command-line option readers of the service program and its tools, and the
// fatal exit of the tools.

#include "core/winport/WinTypes.h"

// Flags of GetCmdLineOption and HasCmdLineSwitch.
constexpr u32 kCmdLineRemove = 1;   // remove what matched from the vector
constexpr u32 kCmdLineFromArg0 = 2; // search from argument 0, not 1

// Looks for the option name among the arguments that still have a following
// argument. A name starting with "-" matches an argument starting with "-" or
// "/" followed by the rest of the name, without regard to case; the match
// rewrites the argument's first byte to "-". Any other name must equal the
// whole argument without regard to case. Returns the argument after the
// option, or def when there is none. With kCmdLineRemove both arguments leave
// the vector (the later ones move down) and *argc drops by two.
const char* GetCmdLineOption(int* argc, char** argv, const char* name, u32 flags, const char* def);

// The same matching over every argument from the start index to the last.
// True when the switch is present (removed with kCmdLineRemove, *argc drops
// by one), else def.
bool HasCmdLineSwitch(int* argc, char** argv, const char* name, u32 flags, bool def);

// Formats the message into at most 1000 bytes and writes it to standard
// output, followed by a line feed unless it ends with one; then ends the
// process with status.
[[noreturn]] void FatalExit(i32 status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Called by FatalExit with the status and the formatted message just before
// the process exits (null: none). A program whose exit handlers end the
// process themselves learns the status here, and a service can pass the
// message on to whoever waits for its start.
using FatalExitHook = void (*)(i32 status, const char* message);
void SetFatalExitHook(FatalExitHook hook);

// Size FormatErrno needs at most.
constexpr u64 kFormatErrnoSize = 256;

// Writes "(%d) " and the system's text for the error number (0: the thread's
// last error), or "no error-string", into out, which holds kFormatErrnoSize
// bytes; returns out.
char* FormatErrno(char* out, i32 error);

// Throws the standard allocation failure.
[[noreturn]] void ThrowBadAlloc();
