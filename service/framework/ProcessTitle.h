#pragma once
// The process title shown by ps: the bytes of the original argument vector,
// overwritten in place.

// Clears the argc arguments' bytes (they lie one after the other in the
// process's memory) and writes title into the first argument's area, cut to
// the room the arguments had. Call before anything else keeps pointers into
// the arguments.
void SetProcessTitle(int argc, char** argv, const char* title);
