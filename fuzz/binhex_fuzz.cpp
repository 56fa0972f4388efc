// libFuzzer target: runs the BinHex file decoder over the input (with and
// without an output stream) and the line decoder over it. A FALSE result must
// leave the source stream exactly as it was; TRUE must leave at most the
// decoded bytes and a terminated file name.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/text/BinHex.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

void Run(const uint8_t* data, size_t size, bool withOutput) {
    CMyStreamBuf source(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    source.Write(data, static_cast<u32>(size));
    CMyStreamBuf output(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    char name[kBinHexNameSize + 8];
    memset(name, 0x5A, sizeof name);
    BOOL ok = DecodeBinHex(&source, withOutput ? &output : nullptr, name);
    for (size_t i = kBinHexNameSize; i < sizeof name; ++i) {
        if (name[i] != 0x5A) abort();
    }
    u64 length = source.GetSize();
    if (!ok) {
        if (length != size) abort();
        u8* back = static_cast<u8*>(malloc(size + 1));
        source.Seek(0, 0);
        if (size != 0 && (!source.ReadExact(back, static_cast<u32>(size)) || memcmp(back, data, size) != 0)) abort();
        free(back);
        return;
    }
    if (memchr(name, 0, kBinHexNameSize) == nullptr) abort();
    if (withOutput && output.GetSize() < length + 22) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    Run(data, size, false);
    Run(data, size, true);

    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    u8 out[80];
    memset(out, 0xA5, sizeof out);
    if (DecodeBinHexLine(text, out, 64) > 64) abort();
    for (size_t i = 64; i < sizeof out; ++i) {
        if (out[i] != 0xA5) abort();
    }
    free(text);
    return 0;
}
