#pragma once
// One JSON value paired with the node it is meant for; every
// set-from-JSON operation takes one, so that type errors can name the node.

#include "webapi/json/JsonTypes.h"

namespace WebApi {

class Node;

class JsonValueRef {
public:
    JsonValueRef(const JsonValue& value, const Node* node) : m_value(value), m_node(node) {}

    const JsonValue& Value() const { return m_value; }
    const Node* GetNode() const { return m_node; }
    // The name used in type-mismatch messages: the node's name, its
    // parent's when it has none, "" without a node.
    const char* NodeName() const;

    // First element and end of an array; WrongInputType (node name,
    // "Array") for any other value.
    JsonValue::ConstValueIterator ArrayBegin() const;
    JsonValue::ConstValueIterator ArrayEnd() const;
    // The member's value, or a shared null value when the object has no
    // such member; WrongInputType (node name, "Object") when the value is
    // not an object or name is null.
    const JsonValue& FindMember(const char* name) const;
    // True when the object has the member (names compared byte for byte).
    bool HasMember(const char* name) const;

    // Throws WrongInputType with the node name and typeWord.
    [[noreturn]] void ThrowWrongType(const char* typeWord) const;

private:
    void RequireObject(const char* name) const;

    const JsonValue& m_value;
    const Node* m_node;
};

}  // namespace WebApi
