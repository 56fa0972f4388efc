/*
 * Turns a flat list tree into nested JSON objects by recursion. Convert asks the tree for the
 * sections that match path, calls itself for each with the path grown by one segment and "/", then
 * looks up the values of the same level by their full path. The path string is the only state
 * handed down, so AppendSegment must quote names the way the tree's look-ups split them.
 */
#include "webapi/info/ConfigTree2Json.h"

#include <string.h>

#include "core/strings/FString.h"
#include "webapi/json/JsonResponse.h"

namespace ConfModel::detail {

namespace {

// One path segment for name: in double quotes when it holds a separator, so
// a name such as a malware name with "/" stays one segment.
void AppendSegment(FString& path, const char* name) {
    if (strpbrk(name, "/\\") != nullptr && strchr(name, '"') == nullptr)
        path.AppendFormat("\"%s\"", name);
    else
        path.AppendCString(name);
}

}  // namespace

void ConfigTree2Json::Convert(WebApi::JsonValue& out, CMyStringListT& tree, const char* path) {
    WebApi::JsonAllocator& allocator = WebApi::CurrentJsonAllocator();
    out.SetObject();
    CMyStringListT sections;
    tree.ListTreeSectionsF(&sections, "%s*", path);
    for (const CMyStringListT::Node* node = sections.head; node != nullptr; node = node->next) {
        FString_G below;
        below.SetCStr(path);
        AppendSegment(below, node->Text());
        below.AppendCString("/");
        // For path "a/" and a section named b/c, below is now a/"b/c"/, so the nested call looks
        // under one segment, not two.
        WebApi::JsonValue child;
        Convert(child, tree, below.CStr());
        WebApi::JsonValue name(node->Text(), static_cast<rapidjson::SizeType>(strlen(node->Text())), allocator);
        // AddMember moves name and child into out and leaves both null, hence fresh ones in each
        // round.
        out.AddMember(name, child, allocator);
    }
    CMyStringListT values;
    tree.ListTreeValuesF(&values, "%s*", path);
    for (const CMyStringListT::Node* node = values.head; node != nullptr; node = node->next) {
        FString_G at;
        at.SetCStr(path);
        AppendSegment(at, node->Text());
        char text[8192];
        tree.GetTreeValueF(text, "%s", at.CStr());
        WebApi::JsonValue name(node->Text(), static_cast<rapidjson::SizeType>(strlen(node->Text())), allocator);
        WebApi::JsonValue value(text, static_cast<rapidjson::SizeType>(strlen(text)), allocator);
        out.AddMember(name, value, allocator);
    }
}

}  // namespace ConfModel::detail
