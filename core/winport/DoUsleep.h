#pragma once
// Millisecond sleep of the portability layer.

#include "core/winport/WinTypes.h"

// Sleeps the given number of milliseconds (signals do not shorten it).
void do_usleep(u32 ms);
