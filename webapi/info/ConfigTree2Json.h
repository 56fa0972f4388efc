#pragma once
// Turns a configuration tree held as a string list (as the remote manager
// returns information stores, statistics and password lists) into a JSON
// object: at every level the sub-sections, each an object, come before the
// values, each a string, both in list order. Names and texts are copied
// into the current answer's document.

#include "core/containers/CMyStringListT.h"
#include "webapi/json/JsonTypes.h"

namespace ConfModel::detail {

class ConfigTree2Json {
public:
    // Makes out an object holding the tree below path (a section path
    // ending with "/", or "" for the whole tree).
    static void Convert(WebApi::JsonValue& out, CMyStringListT& tree, const char* path);
};

}  // namespace ConfModel::detail
