/*
 * Adjusts the key, section or reference target of one child found by name, and does nothing when
 * that child is absent.
 */
#include "webapi/model/ModelBuilder.h"

#include "webapi/nodes/NodePrimitive.h"

namespace ConfModel {
namespace detail {

void BindKey(WebApi::Node& owner, const char* child, const char* key) {
    if (auto* node = dynamic_cast<WebApi::NodeConf*>(owner.FindChild(child))) node->SetKey(key);
}

void BindSection(WebApi::Node& owner, const char* child, const char* section) {
    if (auto* node = dynamic_cast<WebApi::NodeConf*>(owner.FindChild(child))) node->SetSectionPath(section);
}

void BindTarget(WebApi::Node& owner, const char* child, const char* target) {
    // A child that is not a reference node also fails this cast and stays unchanged.
    if (auto* node = dynamic_cast<WebApi::NodeObjectRefBase*>(owner.FindChild(child)))
        node->SetTargetSection(target);
}

}  // namespace detail
}  // namespace ConfModel
