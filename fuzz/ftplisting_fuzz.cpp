// libFuzzer target: parses every line of the input as an FTP listing line
// and checks the record's bounds.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "service/upstream/FtpListingParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const char* end = text + size;
    while (text < end) {
        const char* lf = static_cast<const char*>(memchr(text, '\n', static_cast<size_t>(end - text)));
        const char* lineEnd = lf ? lf : end;
        // The record sits at the start of a larger buffer, as in the client:
        // a write past it shows up as a changed guard.
        unsigned char buffer[sizeof(FtpDirEntry) + 16];
        memset(buffer, 0x5A, sizeof buffer);
        FtpDirEntry* e = reinterpret_cast<FtpDirEntry*>(buffer);
        int rc = ParseFtpDirectoryEntry(e, text, static_cast<u32>(lineEnd - text), 1718452800, nullptr);
        if (rc != 0 && rc != 1) abort();
        if (rc == 0 && e->Esize != 0) abort();
        if (e->Esize != 0 && (e->Esize < 23 || e->Esize > 23 + kFtpMaxName || e->type < 1 || e->type > 3)) abort();
        for (size_t i = sizeof(FtpDirEntry); i < sizeof buffer; ++i) {
            if (buffer[i] != 0x5A) abort();
        }
        text = lineEnd + 1;
    }
    return 0;
}
