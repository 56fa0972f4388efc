#pragma once
// Helpers of the configuration tree tests and fuzz target: load a text, save a tree, compare
// two trees entry by entry.

#include <cstring>
#include <string>

#include "MemStream.h"
#include "streams/config/CCfgTree.h"

inline bool LoadCfg(CCfgTree* tree, const std::string& text, CCfgLoadError* error = nullptr) {
    MemStream s(text, 0);
    return tree->LoadFromStream(&s, error);
}

inline std::string SaveCfg(const CCfgTree& tree, bool* ok = nullptr) {
    MemStream s;
    bool saved = tree.Save(&s, 0);
    if (ok) *ok = saved;
    s.Flush();
    return s.Text();
}

// Empty when equal, else the path of the first difference. Names must match
// in their stored spelling, values byte for byte.
inline std::string CfgDifference(const CCfgTree& a, const CCfgTree& b, const std::string& at = "") {
    if (a.GetCount() != b.GetCount()) return at + ": entry counts differ";
    CCfgTree::Cursor c = a.FirstValue();
    const char* text;
    while (const char* name = a.NextValue(&c, &text)) {
        const char* other = nullptr;
        CCfgTree::Cursor d = b.FirstValue();
        const char* candidate;
        while (const char* n2 = b.NextValue(&d, &candidate))
            if (strcmp(n2, name) == 0) other = candidate;
        if (other == nullptr) return at + "/" + name + ": missing value";
        if (strcmp(other, text) != 0) return at + "/" + name + ": \"" + text + "\" vs \"" + other + "\"";
    }
    c = a.FirstSubTree();
    CCfgTree* sub;
    while (const char* name = a.NextSubTree(&c, &sub)) {
        CCfgTree* other = nullptr;
        CCfgTree::Cursor d = b.FirstSubTree();
        CCfgTree* candidate;
        while (const char* n2 = b.NextSubTree(&d, &candidate))
            if (strcmp(n2, name) == 0) other = candidate;
        if (other == nullptr) return at + "/" + name + ": missing section";
        std::string diff = CfgDifference(*sub, *other, at + "/" + name);
        if (!diff.empty()) return diff;
    }
    return "";
}
