#pragma once
// The process title shown by ps: the bytes of the original argument vector,
// overwritten in place.

#include <cstddef>

// The bytes the arguments occupy, one after the other, from argv[0].
struct ProcessTitleArea {
    char* start = nullptr;
    size_t room = 0;
};

// Notes the area of the argc arguments; call before anything reorders or
// removes entries of argv (the strings themselves stay where they are).
ProcessTitleArea CaptureProcessTitleArea(int argc, char** argv);

// Clears the area and writes title into it, cut to its room.
void SetProcessTitle(const ProcessTitleArea& area, const char* title);
