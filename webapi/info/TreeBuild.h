#pragma once
// Building the fixed branches of the web API tree.

#include <memory>
#include <utility>

#include "webapi/nodes/Node.h"

namespace ConfModel::detail {

// A new T made from args, named name and appended to parent's children.
template <class T, class... Args>
T* AddNode(WebApi::Node* parent, const char* name, Args&&... args) {
    std::unique_ptr<T> node(new T(std::forward<Args>(args)...));
    node->SetName(name);
    parent->AddChild(node.get());
    return node.release();
}

}  // namespace ConfModel::detail
