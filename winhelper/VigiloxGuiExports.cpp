#include "winhelper/VigiloxGuiExports.h"

#include <cstring>
#include <new>

#include "core/containers/CMyStringListT.h"
#include "core/text/MailAddress.h"
#include "winhelper/GuiSystem.h"

namespace {

constexpr size_t kValueSize = 8192;
constexpr size_t kLineMax = 8191;
constexpr uint32_t kReadBlock = 65536;

// The object behind a list handle: the lines, then the value buffer of
// CfgReadParam, in one allocation.
struct GuiList {
    CMyStringListT lines;
    char value[kValueSize];
};

CMyStringListT* Lines(VxGuiList list) { return &static_cast<GuiList*>(list)->lines; }

using Node = CMyStringListT::Node;

struct FirstMatch {
    Node* node = nullptr;
};

void TakeFirst(CMyStringListT* context, Node* node, const char*) {
    FirstMatch* match = reinterpret_cast<FirstMatch*>(context);
    if (match->node == nullptr) match->node = node;
}

}  // namespace

VxGuiList VXGUI_CALL CreateMyStringList() { return new (std::nothrow) GuiList; }

void VXGUI_CALL DeleteMyStringList(VxGuiList list) { delete static_cast<GuiList*>(list); }

VxGuiPosition VXGUI_CALL AddLineMyStringList(const char* line, VxGuiList list) {
    return Lines(list)->AddTail(line != nullptr ? line : "");
}

int VXGUI_CALL AddLinesMyStringList(const char* path, VxGuiList list) {
    GuiFile f = path != nullptr ? GuiOpenExisting(path) : nullptr;
    if (f == nullptr) return 0;
    CMyStringListT* lines = Lines(list);
    char* line = new (std::nothrow) char[kLineMax + 1 + kReadBlock];
    if (line == nullptr) {
        GuiClose(f);
        return 0;
    }
    char* block = line + kLineMax + 1;
    int added = 0;
    size_t used = 0;
    bool pending = false;  // a line has started (possibly empty after CR)
    uint32_t got = 0;
    while (GuiRead(f, block, kReadBlock, &got) && got > 0) {
        for (uint32_t i = 0; i < got; ++i) {
            const char c = block[i];
            if (c == '\n') {
                if (lines->AddTail(line, used)) ++added;
                used = 0;
                pending = false;
                continue;
            }
            pending = true;
            if (c == '\r') continue;
            if (used == kLineMax) {
                // The rest of an over-long line becomes the next line.
                if (lines->AddTail(line, used)) ++added;
                used = 0;
            }
            line[used++] = c;
        }
    }
    if (pending && lines->AddTail(line, used)) ++added;
    delete[] line;
    GuiClose(f);
    return added;
}

int VXGUI_CALL GetCountMyStringList(VxGuiList list) { return int(Lines(list)->count); }

VxGuiPosition VXGUI_CALL GetHeadPositionMyStringList(VxGuiList list) { return Lines(list)->head; }

VxGuiPosition VXGUI_CALL GetTailPositionMyStringList(VxGuiList list) { return Lines(list)->tail; }

const char* VXGUI_CALL GetNextLineMyStringList(VxGuiPosition* position, VxGuiList) {
    Node* node = static_cast<Node*>(*position);
    *position = node->next;
    return node->Text();
}

const char* VXGUI_CALL GetAtLineMyStringList(VxGuiPosition position, VxGuiList) {
    return static_cast<Node*>(position)->Text();
}

const char* VXGUI_CALL GetLineMyStringList(int index, VxGuiList list) {
    CMyStringListT* lines = Lines(list);
    if (index < 0 || u64(index) >= lines->count) return nullptr;
    Node* node = lines->head;
    for (int i = 0; i < index; ++i) node = node->next;
    return node->Text();
}

int VXGUI_CALL CfgReadParam(const char** value, const char* path, VxGuiList list) {
    GuiList* g = static_cast<GuiList*>(list);
    if (g->lines.GetTreeValueF(g->value, "%s", path) == nullptr) return 0;
    *value = g->value;
    return 1;
}

intptr_t VXGUI_CALL CfgWriteParam(const char* value, const char* path, VxGuiList list) {
    // The line tree drops empty parts; a path whose value name is empty is
    // refused here instead of naming its last section.
    size_t length = path != nullptr ? strlen(path) : 0;
    if (length == 0 || path[length - 1] == '/' || path[length - 1] == '\\') return 0;
    return reinterpret_cast<intptr_t>(Lines(list)->SetTreeValueF(value != nullptr ? value : "", "%s", path));
}

int VXGUI_CALL CfgCreateSection(const char* path, VxGuiList list) {
    return Lines(list)->CreateTreeNodeF("%s", path) != nullptr ? 1 : 0;
}

int VXGUI_CALL CfgDeleteSection(const char* path, VxGuiList list) {
    return Lines(list)->DeleteTreeEntryF("%s", path) ? 1 : 0;
}

intptr_t VXGUI_CALL CfgRenameSection(const char* path, const char* newName, VxGuiList list) {
    return reinterpret_cast<intptr_t>(Lines(list)->RenameTreeSectionF(newName, "%s", path));
}

int VXGUI_CALL CfgDeleteVar(const char* path, VxGuiList list) {
    FirstMatch match;
    Lines(list)->EnumTreeValuesF(TakeFirst, reinterpret_cast<CMyStringListT*>(&match), "%s", path);
    if (match.node == nullptr) return 0;
    Lines(list)->RemoveAt(match.node);
    return 1;
}

int VXGUI_CALL CfgExportSection(VxGuiList target, const char* path, VxGuiList source) {
    return Lines(target)->AppendTreeSectionF(Lines(source), "%s", path) ? 1 : 0;
}

int VXGUI_CALL CfgImportSection(VxGuiList source, const char* path, VxGuiList target) {
    Node* after = Lines(target)->CreateTreeNodeF("%s", path);
    if (after == nullptr) return 0;
    for (Node* n = Lines(source)->head; n != nullptr; n = n->next)
        if (Lines(target)->InsertBefore(after, n->Text()) == nullptr) return 0;
    return 1;
}

int VXGUI_CALL GetSectionList(VxGuiList list, VxGuiList result, const char* path) {
    return int(Lines(list)->ListTreeSectionsF(Lines(result), "%s", path));
}

int VXGUI_CALL GetVarList(VxGuiList list, VxGuiList result, const char* path) {
    return int(Lines(list)->ListTreeValuesF(Lines(result), "%s", path));
}

int VXGUI_CALL isMail(const char* text) { return text != nullptr && IsValidMailbox(text) ? 1 : 0; }

int VXGUI_CALL isDomain(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    if (!ParseSubDomain(p, &p)) return 0;
    while (*p == '.') {
        if (!ParseSubDomain(p + 1, &p)) return 0;
    }
    return *p == '\0' ? 1 : 0;
}
