// libFuzzer target: loads arbitrary bytes as a multi-entry update package.
// The package CRC in the header is made right first, so that the entries
// behind it are reached. A load may be refused; an accepted one must hold
// only entries with safe names, and nothing may crash, leak or read out of
// bounds.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <zlib.h>

#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/update/UpdatePackage.h"
#include "unpack/update/UpdatePaths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    u8* copy = static_cast<u8*>(malloc(size + 1));
    memcpy(copy, data, size);
    if (size >= kZvupHeaderSize) {
        u32 crc = static_cast<u32>(crc32(0, copy + kZvupHeaderSize, static_cast<uInt>(size - kZvupHeaderSize)));
        memcpy(copy + 36, &crc, 4);
    }
    CMyStreamStaticBuffer stream(copy, size);
    UpdatePackage package(16, size > 0 && (data[0] & 1) != 0 ? UpdatePackage::kOptionFlatNames : 0);
    i32 rc = package.LoadFrom(&stream);
    if (rc > 0 || rc < kZvupBadSignature)
        abort();
    if (rc == kZvupOk) {
        for (CMyHashTable::Entry* e = package.Entries().GetFirst(); e != nullptr; package.Entries().GetNext(e))
            if (!IsSafeUpdateEntryName(e->Key()))
                abort();
        static FILE* sink = fopen("/dev/null", "w");
        if (sink != nullptr)
            package.Print(sink);
    }
    free(copy);
    return 0;
}
