// libFuzzer target: reads arbitrary text as an uploaded configuration with
// the base lines of downloads. The text that goes on holds no base line, and
// every line that is neither a base line nor blank keeps its number; a text
// without a base line leaves the output untouched. Any breach aborts.

#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "webapi/server/DownloadBase.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

WebApi::DownloadBase Take(const std::string& text, std::string* out) {
    FString_G hex, rest;
    rest.SetCStr("untouched");
    const WebApi::DownloadBase found =
        WebApi::TakeDownloadBase(text.data(), text.data() + text.size(), hex, rest);
    if (found == WebApi::DownloadBase::kFound && hex.Length() != 64) {
        fprintf(stderr, "a digest of %u characters\n", hex.Length());
        abort();
    }
    out->assign(reinterpret_cast<const char*>(rest.Data()), rest.Length());
    return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string out;
    const WebApi::DownloadBase found = Take(input, &out);
    if (found != WebApi::DownloadBase::kFound) {
        if (found == WebApi::DownloadBase::kNone && out != "untouched") abort();
        return 0;
    }
    std::string again;
    if (Take(out, &again) != WebApi::DownloadBase::kNone) {
        fprintf(stderr, "a base line is left in the text that goes on\n");
        abort();
    }
    const std::vector<std::string> in = Lines(input), kept = Lines(out);
    for (size_t i = 0; i < in.size(); ++i) {
        std::string ignored;
        if (in[i].find_first_not_of(" \t\r") == std::string::npos ||
            Take(in[i], &ignored) != WebApi::DownloadBase::kNone)
            continue;
        if (i >= kept.size() || kept[i] != in[i]) {
            fprintf(stderr, "line %zu moved or changed\n", i + 1);
            abort();
        }
    }
    return 0;
}
