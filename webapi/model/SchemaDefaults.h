#pragma once
// Child makers with defaults for the schema constructors, and the typed
// child lookup of the classes that read and write their children
// themselves. A maker sets the default and also gives the node that value,
// so an element created through the API shows its defaults before any load.

#include "webapi/model/ModelBuilder.h"
#include "webapi/nodes/NodePrimitive.h"
#include "webapi/result/WebApiException.h"

namespace ConfModel {

// A text (or keyword) child with a default; null keeps it required.
template <class T>
T* AddText(WebApi::Node* parent, const char* name, const char* def) {
    T* node = AddChild<T>(parent, name);
    node->SetDefault(def);
    if (def != nullptr) node->SetValueText(def);
    return node;
}

// An integer or flag child with its default value.
template <class T, class V>
T* AddValue(WebApi::Node* parent, const char* name, V def) {
    T* node = AddChild<T>(parent, name);
    node->SetDefault(def);
    node->SetFromString("");
    return node;
}

// A list child that may stay empty.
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
