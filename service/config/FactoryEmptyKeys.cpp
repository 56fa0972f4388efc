/*
 * Parses the built-in factory text into a temporary tree and walks it depth first, comparing each
 * node's path of section names with the wanted table row, until a matching section holds the key
 * with an empty value. A factory text that does not load answers false.
 */
#include "service/config/FactoryEmptyKeys.h"

#include <strings.h>

#include "config/DefaultConfig.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

namespace {

bool FindIn(const CCfgTree* node, const char** segments, u32 depth, const ConfigSectionRow* row, const char* key) {
    if (FindConfigSection(segments, depth) == row) {
        CCfgTree::Cursor cursor = node->FirstValue();
        const char* text = nullptr;
        while (const char* name = node->NextValue(&cursor, &text))
            if (text != nullptr && text[0] == '\0' && strcasecmp(name, key) == 0) return true;
    }
    // Checked after the node's own values, so the deepest sections are still searched, and before
    // segments[depth] is written, which keeps that write inside the kMaxDepth entries.
    if (depth >= CCfgTree::kMaxDepth) return false;
    CCfgTree::Cursor cursor = node->FirstSubTree();
    CCfgTree* sub = nullptr;
    while (const char* name = node->NextSubTree(&cursor, &sub)) {
        segments[depth] = name;
        if (sub != nullptr && FindIn(sub, segments, depth + 1, row, key)) return true;
    }
    return false;
}

}  // namespace

bool FactoryWritesKeyEmpty(const ConfigSectionRow* row, const char* key) {
    // Asked only for a bare switch or choice, which is rare: the factory
    // text is read each time rather than kept.
    CCfgTree tree;
    CMyStreamStaticBuffer text(g_defaultConfigText, g_defaultConfigLength);
    if (!tree.LoadFromStream(&text)) return false;
    const char* segments[CCfgTree::kMaxDepth];
    return FindIn(&tree, segments, 0, row, key);
}
