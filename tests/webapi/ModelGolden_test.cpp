/*
 * Compares the model with stored files in both directions: a configuration text is loaded and
 * rendered as JSON, and JSON bodies are posted and must turn one text into another. Comparison is
 * byte by byte, so a change in member order, spacing or key spelling shows up as a failure. The
 * model and the text are separate objects, and both are checked after the calls.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "TestSchema.h"
#include "config/DefaultConfig.h"
#include "support/SourceDir.h"

using namespace webapi_test;

namespace {

// Binary mode keeps the line ends as they are stored. A file that cannot be opened gives an empty
// string, not an error, which is why the first test asserts that its golden text is not empty.
std::string ReadGolden(const char* name) {
    std::ifstream in(VxSourcePath(std::string("tests/webapi/golden/") + name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(ModelGolden, DefaultConfigurationRendersAsTheGoldenJson) {
    auto root = BuildTestModel();
    CMyStringListT text;
    SetText(text, std::string(g_defaultConfigText, g_defaultConfigLength));
    LoadModel(*root, text);
    std::string contentType;
    Captured answer = GetJson(*root, text, &contentType);
    EXPECT_EQ(contentType, "application/json");
    std::string golden = ReadGolden("default_model.json");
    ASSERT_FALSE(golden.empty());
    // One final line end is dropped, as an editor may leave it in the file while the rendered body
    // has none.
    if (!golden.empty() && golden.back() == '\n') golden.pop_back();
    EXPECT_EQ(answer.body, golden);
    // A GET reads nothing and writes nothing.
    EXPECT_EQ(Joined(text), [] {
        CMyStringListT fresh;
        SetText(fresh, std::string(g_defaultConfigText, g_defaultConfigLength));
        return Joined(fresh);
    }());
}

// The steps share one model and one text, so each edit builds on those before it and the golden
// file shows their sum. Reordering or dropping a step can therefore change the expected text.
TEST(ModelGolden, JsonBodiesGiveTheGoldenText) {
    auto root = BuildTestModel();
    CMyStringListT text;
    SetText(text, ReadGolden("apply_before.conf"));
    LoadModel(*root, text);
    struct Step {
        const char* node;
        const char* body;
    } steps[] = {
        {"", R"({"global":{"paths":{"tmppath":"/var/tmp/vx"}},
                 "cluster":{"enable":true,"members":"10.0.0.1,10.0.0.2"},
                 "services":{"httpproxy":{"http_port":3128},"ftpproxy":{"enable":true,
                             "anonymous_password":"ftp@example.com"}}})"},
        {"logging/log_debug", R"({"enable":true})"},
        {"internet", R"({"http_port":8081})"},
    };
    for (const auto& s : steps) {
        // An empty path stands for the root itself, so the first step can post several branches in
        // one body.
        WebApi::Node* node = *s.node ? At(root.get(), s.node) : root.get();
        ASSERT_NE(node, nullptr) << s.node;
        EXPECT_EQ(PostJson(*node, text, s.body).result, &WebApi::Result::Ok) << s.node;
    }
    EXPECT_EQ(Joined(text), ReadGolden("apply_after.conf"));
    // The model shows what the text now holds.
    CMyStringListT reread;
    SetText(reread, Joined(text));
    auto fresh = BuildTestModel();
    LoadModel(*fresh, reread);
    // A value that reached the old model but not the text would be missing from the fresh model,
    // and the two renderings would differ.
    EXPECT_EQ(GetJson(*fresh, reread).body, GetJson(*root, text).body);
}
