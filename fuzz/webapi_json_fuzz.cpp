// libFuzzer target for the JSON body path of the web API's configuration
// model: bodies from clients on the network applied to a model built from
// the built-in default configuration. The input's first line names the node
// (a slash path of child names below the top node, empty for the top node);
// the rest is the request body. A body the model takes must leave a text
// that still loads with every section closed; a refused one must leave the
// text byte for byte as it was.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "config/DefaultConfig.h"
#include "tests/streams/CfgTreeSupport.h"
#include "tests/webapi/TestSchema.h"
#include "webapi/result/WebApiException.h"

using namespace webapi_test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t eol = input.find('\n');
    std::string path = eol == std::string::npos ? "" : input.substr(0, eol);
    std::string body = eol == std::string::npos ? input : input.substr(eol + 1);

    auto root = BuildTestModel();
    CMyStringListT text;
    SetText(text, std::string(g_defaultConfigText, g_defaultConfigLength));
    LoadModel(*root, text);
    const std::string before = Joined(text);
    WebApi::Node* node = path.empty() ? root.get() : At(root.get(), path);
    if (node == nullptr) return 0;

    bool taken = false;
    try {
        PostJson(*node, text, body);
        taken = true;
    } catch (const WebApi::Exception&) {
    }
    const std::string after = Joined(text);
    if (!taken && after != before) abort();
    if (text.CheckTreeBalance() != 0) abort();
    CCfgTree tree;
    if (!LoadCfg(&tree, after)) abort();
    // A GET of the changed model must still render.
    try {
        GetJson(*root, text);
    } catch (const WebApi::Exception&) {
        abort();
    }
    return 0;
}
