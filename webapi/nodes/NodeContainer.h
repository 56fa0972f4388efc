#pragma once
// A section of the configuration: in JSON an object whose members are the
// configuration children, and an entry of a list (NodeObject), whose key is
// its name prefix and its name.

#include "webapi/nodes/NodeConf.h"

namespace WebApi {

class NodeContainer : public NodeConf {
public:
    // Loads every configuration child in child order.
    void Load() override { LoadChildren(); }
    void LoadChildren();
    // Wraps the value with the node and calls SetFromJson.
    void ApplyJson(const JsonValue& value) override;
    // Needs a JSON object (else WrongInputType, node name, "Object"). Each
    // member that names a configuration child (any case) goes to that
    // child; when the child leaves a pending value text, a Set of the
    // child's path with it is queued. Other members are skipped.
    void SetFromJson(const JsonValueRef& value) override;
    // A JSON object with a member per configuration child, in child order.
    void WriteJson(JsonValue& out) override;
};

class NodeObject : public NodeContainer {
public:
    // Strips the name prefix when the text is longer than the prefix and
    // begins with it (any case); else stores the whole text.
    void SetName(const char* name) override;
    // The explicit key; else prefix + name when there is a prefix; else the
    // name.
    FString_G GetKey() const override;

    void SetNamePrefix(const char* prefix) { m_prefix.SetCStr(prefix); }
    const FString_G& NamePrefix() const { return m_prefix; }

private:
    FString_G m_prefix;
};

}  // namespace WebApi
