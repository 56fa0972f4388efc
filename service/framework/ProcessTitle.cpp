#include "service/framework/ProcessTitle.h"

#include <cstring>

void SetProcessTitle(int argc, char** argv, const char* title) {
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr) return;
    // Only the arguments that follow each other without a gap are one area.
    size_t room = strlen(argv[0]) + 1;
    for (int i = 1; i < argc && argv[i] == argv[0] + room; i++) room += strlen(argv[i]) + 1;
    memset(argv[0], 0, room);
    size_t length = strlen(title);
    if (length > room - 1) length = room - 1;
    memcpy(argv[0], title, length);
}
