// Prints the JSON of the whole configuration model (the GET of /config)
// loaded from the configuration text in the file given as argument. The
// GUI views check uses it as the tree their zv-xpath attributes must name.

#include <cstdio>
#include <fstream>
#include <sstream>

#include "webapi/RealSchema.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CONFIG-FILE\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    webapi_test::SchemaModel model(text.str());
    const std::string json = model.Get("");
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
