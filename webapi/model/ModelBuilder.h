#pragma once
// The child-making helper of the model constructors and the operations the
// binding hooks use to correct the configuration place of a child.

#include "webapi/nodes/NodeConf.h"

namespace ConfModel {

// Creates a T, gives it the name (null gives an empty name), makes parent
// its parent and appends it to parent's children. Returns the new node,
// owned by parent.
template <class T>
T* AddChild(WebApi::Node* parent, const char* name) {
    T* node = new T();
    node->SetName(name ? name : "");
    parent->AddChild(node);
    return node;
}

namespace detail {

// Sets the explicit key (section path) of owner's configuration child
// named child; a child that does not exist is left alone, so a hook runs on
// any subset of the children its class creates.
void BindKey(WebApi::Node& owner, const char* child, const char* key);
void BindSection(WebApi::Node& owner, const char* child, const char* section);
// Sets the target section of owner's reference child named child.
void BindTarget(WebApi::Node& owner, const char* child, const char* target);

}  // namespace detail
}  // namespace ConfModel
