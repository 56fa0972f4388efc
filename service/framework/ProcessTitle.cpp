/*
 * Measures the unbroken run of argument strings starting at argv[0], then reuses those bytes as
 * the buffer for a new title.
 */
#include "service/framework/ProcessTitle.h"

#include <cstring>

ProcessTitleArea CaptureProcessTitleArea(int argc, char** argv) {
    ProcessTitleArea area;
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr) return area;
    area.start = argv[0];
    // Only the arguments that follow each other without a gap are one area.
    area.room = strlen(argv[0]) + 1;
    for (int i = 1; i < argc && argv[i] == area.start + area.room; i++) area.room += strlen(argv[i]) + 1;
    return area;
}

void SetProcessTitle(const ProcessTitleArea& area, const char* title) {
    if (area.start == nullptr || area.room == 0) return;
    memset(area.start, 0, area.room);
    size_t length = strlen(title);
    // One byte is held back, so the NUL left by the memset ends even a cut title.
    if (length > area.room - 1) length = area.room - 1;
    memcpy(area.start, title, length);
}
