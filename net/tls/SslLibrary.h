#pragma once
// Process-wide set-up of the TLS library and the helpers that turn its error
// queue into text. OpenSSL 3 initialises and locks itself; the counter only
// pairs the callers so that the last clean-up frees the error strings.
//
// TLS and certificate operations of net/tls report failures as null, false
// or 0 and leave the cause in the library's error queue.

#include "core/winport/WinTypes.h"

// Counts the caller in. The first caller gets the random generator's status
// (RAND_status: 1 seeded), every later one the new counter value.
i32 InitSslLibrary();
// Counts the caller out; the last one clears the library's error strings and
// this thread's error state.
void CleanupSslLibrary();

// Sets *text (a malloc'd C string or null, replaced; the caller frees it)
// to the library's line for code, or for the oldest queued error when code is
// 0 (that error is taken off the queue). A line the library leaves empty
// becomes the code in decimal. Returns the code used; 0 when there was none
// (the text is then empty).
u32 FormatSslError(char** text, u32 code);
// The oldest queued error code, taken off the queue; 0 when none.
u32 LastSslError();
