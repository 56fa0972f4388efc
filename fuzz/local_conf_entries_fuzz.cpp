// libFuzzer target: the web API's reader of local.conf ("GET
// /info/localconf"), which reads whatever an administrator or an upload
// left in that file, tracks its sections as the loader does and locates
// each key in the configuration model of the factory file. Nothing may
// crash; the answer must be well-formed: at most 1024 entries, each with
// its "config" and "value" texts, and places either as "xpaths" or as
// "lists" with their "entry", never both.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "fuzz/ScratchFiles.h"
#include "tests/webapi/RealSchema.h"
#include "webapi/info/LocalConf.h"

namespace {

void Require(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    // The model of the factory file, loaded once: the keys are located in
    // it as in a session's model.
    static webapi_test::SchemaModel* model = new webapi_test::SchemaModel(webapi_test::DefaultConfigText());
    const std::string path = WriteScratchFile("local.conf", data, size);

    WebApi::JsonDocument document;
    WebApi::JsonValue entries;
    ConfModel::WriteLocalConfEntries(path.c_str(), model->root.get(), entries, document.GetAllocator());
    Require(entries.IsArray() && entries.Size() <= 1024);
    for (const WebApi::JsonValue& entry : entries.GetArray()) {
        Require(entry.IsObject() && entry.HasMember("config") && entry["config"].IsString());
        Require(entry.HasMember("value") && entry["value"].IsString());
        const bool xpaths = entry.HasMember("xpaths");
        const bool lists = entry.HasMember("lists");
        Require(!(xpaths && lists));
        Require(lists == entry.HasMember("entry"));
        if (xpaths) Require(entry["xpaths"].IsArray() && entry["xpaths"].Size() != 0);
        if (lists) Require(entry["lists"].IsArray() && entry["lists"].Size() != 0 && entry["entry"].IsString());
    }
    return 0;
}
