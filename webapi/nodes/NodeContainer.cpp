#include "webapi/nodes/NodeContainer.h"

#include <string.h>
#include <strings.h>

#include "webapi/json/JsonResponse.h"
#include "webapi/nodes/ConfigUpdate.h"
#include "webapi/nodes/NodePrimitive.h"
#include "webapi/nodes/RequestState.h"

namespace WebApi {

void NodeContainer::LoadChildren() {
    for (u64 i = 0; i < ChildCount(); ++i)
        if (auto* child = dynamic_cast<NodeConf*>(ChildAt(i))) child->Load();
}

void NodeContainer::ApplyJson(const JsonValue& value) { SetFromJson(JsonValueRef(value, this)); }

void NodeContainer::SetFromJson(const JsonValueRef& ref) {
    const JsonValue& value = ref.Value();
    if (!value.IsObject()) ref.ThrowWrongType("Object");
    FString_G& pending = Request().pendingValue;
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
        // A name with a zero inside names no child (it would match the
        // child named by its first part).
        const char* name = it->name.GetString();
        if (strlen(name) != it->name.GetStringLength()) continue;
        auto* child = dynamic_cast<NodeConf*>(FindChild(name));
        if (child == nullptr) continue;
        // A value that stays as it is writes nothing: the text keeps its
        // own spelling, and a key the text lacks is not added. A value
        // that changes is written, also when it becomes empty; so is every
        // value of an entry whose section the text does not have yet.
        auto* value = dynamic_cast<NodePrimitive*>(child);
        if (value != nullptr) {
            FString_G before = value->ConfigText();
            pending.Empty();
            value->SetFromJson(JsonValueRef(it->value, child));
            FString_G after = value->ConfigText();
            pending.Empty();
            if (before.Length() == after.Length() && before.Compare(after.Data(), after.Length()) == 0 &&
                child->EntryInText())
                continue;
            FString_G path = child->GetConfigPath();
            NodeConf_CfgFile::CurrentUpdate().AddSet(path.CStr(), after.CStr());
            continue;
        }
        child->SetFromJson(JsonValueRef(it->value, child));
        if (!pending.IsEmpty()) {
            FString_G path = child->GetConfigPath();
            NodeConf_CfgFile::CurrentUpdate().AddSet(path.CStr(), pending.CStr());
            pending.Empty();
        }
    }
}

void NodeContainer::WriteJson(JsonValue& out) {
    JsonAllocator& allocator = CurrentJsonAllocator();
    out.SetObject();
    for (u64 i = 0; i < ChildCount(); ++i) {
        auto* child = dynamic_cast<NodeConf*>(ChildAt(i));
        if (child == nullptr) continue;
        JsonValue member;
        child->WriteJson(member);
        const FString_G& name = child->Name();
        JsonValue key(reinterpret_cast<const char*>(name.Data() ? name.Data() : reinterpret_cast<const u8*>("")),
                      name.Length(), allocator);
        out.AddMember(key, member, allocator);
    }
}

void NodeObject::SetName(const char* name) {
    size_t p = m_prefix.Length();
    if (name != nullptr && p > 0 && strlen(name) > p &&
        strncasecmp(name, reinterpret_cast<const char*>(m_prefix.Data()), p) == 0) {
        m_name.SetCStr(name + p);
        return;
    }
    m_name.SetCStr(name);
}

FString_G NodeObject::GetKey() const {
    if (HasKey()) return NodeConf::GetKey();
    if (m_prefix.IsEmpty()) return m_name;
    FString_G key = m_prefix;
    key.AppendBytes(m_name.Data() ? m_name.Data() : reinterpret_cast<const u8*>(""), m_name.Length());
    return key;
}

}  // namespace WebApi
