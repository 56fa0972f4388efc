// libFuzzer target for the line tree, which edits the configuration text for
// the web API and the Windows helper (names, values and paths from outside).
// The input's lines up to one that reads "%%" are the configuration text;
// every later line is one edit: "S<path>=<value>" sets, "C<path>" creates
// sections, "D<path>" deletes, "V<path>=<name>" and "N<path>=<name>" rename a
// value or a section, "G<path>" reads, "L<path>" lists. When the text loads,
// every edit the tree accepts must leave a text that still loads, and a
// value just set must read back as it was set (blanks trimmed). Texts that
// open one section name twice, or hold lines with control characters, are
// left out: the loader merges such blocks and skips such lines, while the
// tree edits the first block and reads every line (known limits).

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <ctype.h>

#include <set>
#include <string>

#include "core/containers/CMyStringListT.h"
#include "tests/streams/CfgTreeSupport.h"

namespace {

std::string Joined(const CMyStringListT& list) {
    std::string s;
    for (auto* n = list.head; n; n = n->next) s += std::string(n->Text()) + "\n";
    return s;
}

bool Loads(const CMyStringListT& list) {
    CCfgTree tree;
    return LoadCfg(&tree, Joined(list));
}

// True when two opening lines carry the same name (any case), or a line
// holds a control character other than a tab.
bool BeyondTheCheckedTexts(const CMyStringListT& list) {
    std::set<std::string> names;
    for (auto* n = list.head; n; n = n->next) {
        std::string line = n->Text();
        for (unsigned char c : line)
            if ((c < 32 && c != '\t') || c == 127) return true;
        size_t a = line.find_first_not_of(" \t");
        if (a == std::string::npos || line[a] != '<' || line.compare(a, 2, "</") == 0) continue;
        std::string name = line.substr(a + 1, line.find('>', a) - a - 1);
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (!names.insert(name).second) return true;
    }
    return false;
}

std::string Trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536 || memchr(data, 0, size) != nullptr) return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    CMyStringListT list;
    size_t pos = 0;
    bool edits = false;
    int count = 0;
    while (pos < input.size() && count < 64) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(pos, end - pos);
        pos = end + 1;
        if (!edits) {
            if (line == "%%") {
                edits = true;
                if (BeyondTheCheckedTexts(list) || !Loads(list)) return 0;
            } else {
                list.AddTail(line.c_str());
            }
            continue;
        }
        if (line.empty()) continue;
        count++;
        char op = line[0];
        std::string path = line.substr(1), arg;
        size_t eq = path.find('=');
        if (eq != std::string::npos) {
            arg = path.substr(eq + 1);
            path.resize(eq);
        }
        bool changed = false;
        char value[8192];
        switch (op) {
            case 'S':
                if (list.SetTreeValueF(arg.c_str(), "%s", path.c_str())) {
                    changed = true;
                    if (!list.GetTreeValueF(value, "%s", path.c_str()) || Trimmed(arg) != value) abort();
                }
                break;
            case 'C': changed = list.CreateTreeNodeF("%s", path.c_str()) != nullptr; break;
            case 'D': changed = list.DeleteTreeEntryF("%s", path.c_str()); break;
            case 'V': changed = list.RenameTreeValueF(arg.c_str(), "%s", path.c_str()) != nullptr; break;
            case 'N': changed = list.RenameTreeSectionF(arg.c_str(), "%s", path.c_str()) != nullptr; break;
            case 'G': list.GetTreeValueF(value, "%s", path.c_str()); break;
            case 'L': {
                CMyStringListT names;
                list.ListTreeSectionsF(&names, "%s", path.c_str());
                list.ListTreeValuesF(&names, "%s", path.c_str());
                break;
            }
            default: break;
        }
        // CreateTreeNodeF gives null also when the new section is the last line.
        if ((changed || op == 'C') && !Loads(list)) abort();
        if (changed && BeyondTheCheckedTexts(list)) return 0;  // a rename may join two sections
    }
    return 0;
}
