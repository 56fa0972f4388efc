#pragma once
// The child makers of the schema's constructors: a value node with its
// default, an optional list.

#include "webapi/model/ModelBuilder.h"
#include "webapi/nodes/NodeSeparatedLists.h"

namespace ConfModel {

// A text node whose default is def (which makes it optional); a new node
// holds its default until it is loaded.
template <class T>
T* AddText(WebApi::Node* parent, const char* name, const char* def) {
    T* node = AddChild<T>(parent, name);
    node->SetDefault(def);
    node->SetFromString("");
    return node;
}

// A number or flag node with its default, which it holds until loaded.
template <class T, class V>
T* AddValue(WebApi::Node* parent, const char* name, V def) {
    T* node = AddChild<T>(parent, name);
    node->SetDefault(def);
    node->SetFromString("");
    return node;
}

// A list that may be empty.
template <class T>
T* AddOptionalList(WebApi::Node* parent, const char* name) {
    T* node = AddChild<T>(parent, name);
    node->SetRequired(false);
    return node;
}

}  // namespace ConfModel
