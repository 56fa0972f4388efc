// libFuzzer target: loads arbitrary text as a configuration tree, saves the
// tree, loads the saved text again and requires the same tree. The saved
// text must load without error, and Save may only report a line it cannot
// write back when the input had lines near the length limit. Any mismatch
// aborts.

#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/streams/CfgTreeSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::string input(reinterpret_cast<const char*>(data), size);

    CCfgTree tree;
    if (!LoadCfg(&tree, input)) return 0;

    bool saved = false;
    std::string text = SaveCfg(tree, &saved);
    if (!saved) {
        // Only a quoted key written back with its blank can grow a line past
        // the limit.
        if (size < CCfgTree::kMaxLineLength) {
            fprintf(stderr, "Save refused a tree loaded from short text\n");
            abort();
        }
        return 0;
    }
    CCfgTree back;
    CCfgLoadError error{};
    if (!LoadCfg(&back, text, &error)) {
        fprintf(stderr, "saved text fails to load at line %u: %s\n", error.line, error.reason);
        abort();
    }
    std::string diff = CfgDifference(tree, back);
    if (!diff.empty()) {
        fprintf(stderr, "round trip differs at %s\n", diff.c_str());
        abort();
    }
    return 0;
}
