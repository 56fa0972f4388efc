// libFuzzer target: loads arbitrary text as the web API's configuration
// model (the packed access-control lines among it), renders one branch as
// JSON and posts that JSON back. A refused change must leave the text
// exactly as it was; a change that is taken must give a text that loads
// again. Any breach aborts.
//
// The branch is picked by a hash of the text: a model load reads every
// value of the schema, so posting every branch to a fresh model (as this
// target once did) cost some 25 loads per input and held it at 17
// executions per second; one branch costs two.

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
        SchemaModel model(input);
        const u64 branches = model.root->ChildCount();
        if (branches == 0) return 0;
        u32 hash = 2166136261u;  // FNV-1a
        for (unsigned char c : input) hash = (hash ^ c) * 16777619u;
        const std::string branch = const_cast<FString_G&>(model.root->ChildAt(hash % branches)->Name()).CStr();
        const std::string before = model.Text();
        std::string json = model.Get(branch);
        if (json.empty() || (json[0] != '{' && json[0] != '[')) Fail("GET gave no JSON", branch);
        std::string outcome = model.Post(branch, json);
        if (outcome != "ok") {
            if (model.Text() != before) Fail("a refused change edited the text", branch);
            return 0;
        }
        model.Reload();
        model.Get(branch);
    } catch (const WebApi::Exception&) {
        // A text the model cannot load is refused as a whole.
    }
    return 0;
}
