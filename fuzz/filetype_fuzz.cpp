// libFuzzer target: classifies the input as a buffer with and without text
// classification, and through a memory stream so the executable tail and
// header reads run too. Reads outside the input are caught by the sanitizers.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mime/FileType.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 17) return 0;
    // An exact-size copy so a read one byte past the input is reported.
    u8* copy = static_cast<u8*>(malloc(size ? size : 1));
    if (size) memcpy(copy, data, size);
    DetectFileType(copy, size, nullptr, 0);
    DetectFileType(copy, size, nullptr, kFileTypeClassifyText);
    ClassifyExecutable(copy, size, nullptr);
    {
        CMyStreamStaticBuffer stream(copy, size);
        DetectStreamFileType(&stream, kFileTypeClassifyText);
        // The head alone with the whole input behind it as the stream.
        DetectFileType(copy, size < 64 ? size : 64, &stream, 0);
    }
    free(copy);
    return 0;
}
