/*
 * Gives checked access to a JSON value and reports type errors under the name of the node the
 * value is meant for.
 */
#include "webapi/json/JsonValueRef.h"

#include "webapi/nodes/Node.h"
#include "webapi/result/WebApiException.h"

namespace WebApi {

const char* JsonValueRef::NodeName() const { return m_node ? m_node->GetName() : ""; }

void JsonValueRef::ThrowWrongType(const char* typeWord) const {
    throw Exception(Result::WrongInputType, "", NodeName(), typeWord);
}

JsonValue::ConstValueIterator JsonValueRef::ArrayBegin() const {
    if (!m_value.IsArray()) ThrowWrongType("Array");
    return m_value.Begin();
}

JsonValue::ConstValueIterator JsonValueRef::ArrayEnd() const {
    if (!m_value.IsArray()) ThrowWrongType("Array");
    return m_value.End();
}

// A null name is refused here as well, before RapidJSON is asked to compare it.
void JsonValueRef::RequireObject(const char* name) const {
    if (!m_value.IsObject() || name == nullptr) ThrowWrongType("Object");
}

const JsonValue& JsonValueRef::FindMember(const char* name) const {
    // Static, so the returned reference stays valid after the call. A missing member looks like an
    // explicit null here; HasMember tells them apart.
    static const JsonValue kNull;
    RequireObject(name);
    auto it = m_value.FindMember(name);
    return it == m_value.MemberEnd() ? kNull : it->value;
}

bool JsonValueRef::HasMember(const char* name) const {
    RequireObject(name);
    return m_value.HasMember(name);
}

}  // namespace WebApi
