// libFuzzer target: the URL filter's inputs from outside: the input (after
// a first byte of flags) is a downloaded URL database (bit 0 clear) or an
// administrator's list file read by the list reader from a category folder
// (bit 0 set; bit 1: a "domains" list, else "urls"). The engine then
// categorises a few URLs, among them the list's first lines as hosts and
// paths: every result comes sorted by category and key, and the category
// names fit the buffer with their terminator.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "filterlib/base/GrowArray.h"
#include "filterlib/url/UrlFilterEngine.h"
#include "filterlib/url/UrlListReader.h"
#include "filterlib/url/UrlRecords.h"
#include "fuzz/ScratchFiles.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

namespace {

void CheckUrl(const UrlFilterEngine& engine, const std::string& url) {
    GrowArray<UrlKeyRecord> result;
    engine.Categorize(url.c_str(), &result);
    for (u64 i = 1; i < result.Count(); ++i) {
        const UrlKeyRecord& a = result[i - 1];
        const UrlKeyRecord& b = result[i];
        if (a.category > b.category || (a.category == b.category && a.key > b.key)) abort();
    }
    char names[64];
    memset(names, 'x', sizeof names);
    engine.FormatCategories(url.c_str(), names, sizeof names);
    if (memchr(names, 0, sizeof names) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 262144) return 0;
    const u8 flags = data[0];
    ++data;
    --size;
    UrlFilterEngine engine;
    std::vector<std::string> urls = {"http://www.example.com/index.html", "https://a.b.example.co.uk:8443/x/y?z",
                                     "http://192.0.2.7/", "ftp://user@host.test/dir/"};
    if ((flags & 1) == 0) {
        CMyStreamStaticBuffer stream(data, size);
        engine.LoadDatabase(&stream);
    } else {
        const std::string folder = ScratchFolder() + "Fuzz-Category";
        mkdir(folder.c_str(), 0700);
        const bool domains = (flags & 2) != 0;
        const std::string path = WriteScratchFile(domains ? "Fuzz-Category/domains" : "Fuzz-Category/urls", data, size);
        UrlListReader(&engine).ReadListFile(path.c_str(), domains);
        const std::string text(reinterpret_cast<const char*>(data), size);
        size_t begin = 0;
        for (int line = 0; line < 4 && begin < text.size(); ++line) {
            size_t end = text.find('\n', begin);
            if (end == std::string::npos) end = text.size();
            const std::string entry = text.substr(begin, end - begin > 300 ? 300 : end - begin);
            urls.push_back("http://" + entry);
            urls.push_back("http://www." + entry + "/page");
            begin = end + 1;
        }
    }
    for (const std::string& url : urls) CheckUrl(engine, url);
    return 0;
}
