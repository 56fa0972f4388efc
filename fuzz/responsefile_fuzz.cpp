// libFuzzer target for response files: pages and mail texts with "%NAME%"
// variables, a status line and conditional sections, which administrators
// edit. The first byte picks page or body-only parsing and whether the
// conditional sections show; the rest is the file. The file is rendered
// whole and in small pieces: both renderings must be equal, and a value
// with CR LF must never start a header line of its own: the header holds no
// more "Injected:" lines than with a value without line breaks (the file
// itself may form such a line, e.g. around a conditional marker).

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/strings/FString.h"
#include "service/pages/FResponseFile.h"
#include "service/pages/FResponseReader.h"

namespace {

bool g_plainValues = false;  // values without line breaks, for the reference rendering

int Value(void*, const char* name, u32 length, FString& value) {
    if (length == 0) return FResponseReader::kVarUnknown;
    switch (name[0] % 3) {
        case 0:
            value.SetCStr(g_plainValues ? "x <b>&" : "x\r\nInjected: 1\r\n<b>&");
            return FResponseReader::kVarText;
        case 1: value.SetCStr("<i>raw</i>"); return FResponseReader::kVarRaw;
        default: return FResponseReader::kVarUnknown;
    }
}

std::string Render(const FResponseFile& file, bool show, u32 piece, const u8** headerEnd, std::string* header) {
    FResponseReader reader(Value, nullptr, file);
    reader.showConditional = show;
    reader.httpVersion = 0x101;
    std::string out;
    u8 buffer[4096];
    for (u32 n; (n = reader.Read(buffer, piece)) > 0;) {
        if (n > piece) abort();
        if (reader.headerEndPos != nullptr && header->empty()) {
            if (reader.headerEndPos < buffer || reader.headerEndPos > buffer + n) abort();
            *header = out + std::string(reinterpret_cast<char*>(buffer), reader.headerEndPos - buffer);
            *headerEnd = reader.headerEndPos;
        }
        out.append(reinterpret_cast<char*>(buffer), n);
    }
    return out;
}

size_t Count(const std::string& text, const char* needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    bool bodyOnly = data[0] & 1;
    bool show = data[0] & 2;
    FResponseFile file;
    FString_G error;
    if (!file.LoadString(reinterpret_cast<const char*>(data + 1), static_cast<u32>(size - 1), error, bodyOnly))
        return 0;
    const u8* endWhole = nullptr;
    const u8* endPieces = nullptr;
    std::string headerWhole, headerPieces;
    std::string whole = Render(file, show, 4096, &endWhole, &headerWhole);
    std::string pieces = Render(file, show, 7, &endPieces, &headerPieces);
    if (whole != pieces) abort();
    // A value's line break would add a header line the file does not hold.
    g_plainValues = true;
    const u8* endPlain = nullptr;
    std::string headerPlain;
    Render(file, show, 4096, &endPlain, &headerPlain);
    g_plainValues = false;
    if (Count(headerWhole, "\r\nInjected:") > Count(headerPlain, "\r\nInjected:")) abort();
    FResponseReader reader(Value, nullptr, file);
    FString_G text;
    reader.showConditional = show;
    reader.httpVersion = 0x101;
    reader.RenderToString(text);
    if (std::string(reinterpret_cast<const char*>(text.Data()), text.Length()) != whole) abort();
    return 0;
}
