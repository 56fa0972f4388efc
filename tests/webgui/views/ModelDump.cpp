// Prints the JSON of the whole configuration model (the GET of /config)
// loaded from a configuration text: the file given, or the built-in default
// with "-". Each further argument is a node path below /config whose own
// JSON is then posted back to it, as a GUI section saves what it read; one
// line "PATH ok" or "PATH <error answer>" per path follows the JSON.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "webapi/RealSchema.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CONFIG-FILE|- [NODE-PATH...]\n", argv[0]);
        return 2;
    }
    std::string text;
    if (std::string(argv[1]) == "-") {
        text = webapi_test::DefaultConfigText();
    } else {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 1;
        }
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
    }
    webapi_test::SchemaModel model(text);
    std::printf("%s\n", model.Get("").c_str());
    for (int i = 2; i < argc; ++i) {
        // Each path on the text as loaded: a save never sees another's change.
        webapi_test::SchemaModel fresh(text);
        std::string json;
        std::string outcome = webapi_test::Outcome([&] { json = fresh.Get(argv[i]); });
        if (outcome == "ok") outcome = fresh.Post(argv[i], json);
        std::printf("%s %s\n", argv[i], outcome.c_str());
    }
    return 0;
}
