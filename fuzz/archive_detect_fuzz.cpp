// libFuzzer target: arbitrary bytes through type detection, the
// self-extractor search and the ZIP container probes, with and without the
// stream size and with a name. Nothing may crash or read out of bounds; the
// type is one of the table's codes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/frame/ArchiveDetect.h"
#include "unpack/frame/ArchiveTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CMyStreamStaticBuffer in(data, size);
    for (int useSize = 0; useSize < 2; useSize++) {
        u64 start = 0, end = 0, zipData = 0;
        u32 hint = 0;
        u32 type = DetectArchiveType(&in, L"file.tar", useSize != 0, &start, &end, &zipData, &hint);
        if (type != 0 && GetArchiveTypeName(type) == nullptr) abort();
        GetArchiveFileType(&in, useSize != 0);
    }
    u64 start = 0, end = 0, zipData = 0;
    DetectSfxArchive(&in, &start, &end, &zipData);
    return 0;
}
