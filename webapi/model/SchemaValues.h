#pragma once
// The child makers of the schema's constructors (a value node with its
// default, an optional list) and the typed child lookup of the classes that
// read and write their children themselves.

#include "webapi/model/ModelBuilder.h"
#include "webapi/nodes/NodeSeparatedLists.h"
#include "webapi/result/WebApiException.h"

namespace ConfModel {

// A text node whose default is def (which makes it optional; null keeps it
// required); a new node holds its default until it is loaded.
template <class T>
T* AddText(WebApi::Node* parent, const char* name, const char* def) {
    T* node = AddChild<T>(parent, name);
    node->SetDefault(def);
    if (def != nullptr) node->SetFromString("");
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

// The child of owner named name, of class T. Every class that looks its
// children up built them itself, so a missing one is a fault of the model:
// InternalError.
template <class T>
T& ChildOf(WebApi::Node& owner, const char* name) {
    T* child = dynamic_cast<T*>(owner.FindChild(name));
    if (child == nullptr) WebApi::ThrowWebApiException();
    return *child;
}

}  // namespace ConfModel
