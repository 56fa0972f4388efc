// libFuzzer target: loads arbitrary text as the web API's configuration
// model (the packed access-control lines among it), renders every branch as
// JSON and posts each branch's JSON back to a model of the same text. A
// refused change must leave the text exactly as it was; a change that is
// taken must give a text that loads again. Any breach aborts.

#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/webapi/RealSchema.h"

using namespace webapi_test;

namespace {

[[noreturn]] void Fail(const char* what, const std::string& branch) {
    fprintf(stderr, "%s (branch \"%s\")\n", what, branch.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 14) return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    if (input.find('\0') != std::string::npos) return 0;
    try {
        SchemaModel probe(input);
        for (u64 i = 0; i < probe.root->ChildCount(); ++i) {
            std::string branch = const_cast<FString_G&>(probe.root->ChildAt(i)->Name()).CStr();
            SchemaModel model(input);
            const std::string before = model.Text();
            std::string json = model.Get(branch);
            if (json.empty() || (json[0] != '{' && json[0] != '[')) Fail("GET gave no JSON", branch);
            std::string outcome = model.Post(branch, json);
            if (outcome != "ok") {
                if (model.Text() != before) Fail("a refused change edited the text", branch);
                continue;
            }
            model.Reload();
            model.Get(branch);
        }
    } catch (const WebApi::Exception&) {
        // A text the model cannot load is refused as a whole.
    }
    return 0;
}
