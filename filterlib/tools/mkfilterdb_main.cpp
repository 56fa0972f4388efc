// mkfilterdb: builds a URL-category database (urlfilter.udb) from a short
// text description, for tests and for trying the filter library out.
//   mkfilterdb <description file> <output file>

#include <cstdio>

#include "core/winport/FileHandles.h"
#include "filterlib/tools/FilterDbDescription.h"
#include "streams/stream/CMyStreamHandle.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mkfilterdb <description file> <output file>\n");
        return 2;
    }
    HANDLE file = CreateFileA(argv[1], GENERIC_READ, 1, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "mkfilterdb: cannot open %s\n", argv[1]);
        return 1;
    }
    CMyStreamHandle description(file, 0);
    char error[512];
    int rc = BuildFilterDatabase(&description, argv[2], error, sizeof error);
    if (rc != 0) {
        std::fprintf(stderr, "mkfilterdb: %s\n", error);
        return 1;
    }
    return 0;
}
