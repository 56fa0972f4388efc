/*
 * Keeps the links of the node tree and the default behaviour that node classes override. Adding a
 * child sets its back link and hands the child to the parent's owning array. Lookups by name
 * ignore case, and each request operation refuses until a class overrides it.
 */
#include "webapi/nodes/Node.h"

#include <strings.h>

#include "webapi/result/WebApiException.h"

namespace WebApi {

// Null counts as the empty string, so null and "" are equal.
bool SameName(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }

Node* Node::FindChild(const char* name) {
    u64 index = FindChildIndex(name);
    // FindChildIndex counts from 1 so that 0 can mean none: the first child gives 1 and is read at
    // 0.
    return index ? m_children.At(index - 1) : nullptr;
}

void Node::RefuseMethod(const char* method) const {
    throw Exception(Result::MethodNotAllowed, "", method, GetName());
}

void Node::Get(Response&) { RefuseMethod("GET"); }
Response Node::Post(const RequestBody&, const char*) { RefuseMethod("POST"); }
Response Node::Delete(const char*) { RefuseMethod("DELETE"); }
Response Node::Put(const char*, const RequestBody&, const char*) { RefuseMethod("PUT"); }

void Node::SetName(const char* name) { m_name.SetCStr(name); }

FString_G Node::GetValueText() const { return m_valueText; }

void Node::SetValueText(const char* text) { m_valueText.SetCStr(text); }

void Node::SetFromString(const char* text) { SetValueText(text); }

bool Node::References(const Node*) { return false; }

u64 Node::AddChild(Node* child) {
    child->m_parent = this;
    return m_children.Add(child);
}

Node* Node::AddNamedChild(Node* parent, const char* name) {
    Node* child = new Node;
    child->SetName(name);
    parent->AddChild(child);
    return child;
}

u64 Node::FindChildIndex(const char* name) const {
    for (u64 i = 0; i < m_children.Count(); ++i) {
        Node* child = m_children.At(i);
        if (strcasecmp(const_cast<FString_G&>(child->m_name).CStr(), name ? name : "") == 0) return i + 1;
    }
    return 0;
}

bool Node::RemoveChildAt(u64 index) { return m_children.RemoveAt(index); }

Node* Node::DetachChildAt(u64 index) {
    Node* child = m_children.Detach(index);
    // The caller owns the child now and may keep it longer than this node lives, so the back link
    // must not stay.
    if (child) child->m_parent = nullptr;
    return child;
}

const char* Node::GetName() const {
    auto& name = const_cast<FString_G&>(m_name);
    // Climbs through unnamed ancestors until one has a name; an unnamed root gives its own empty
    // text.
    if (name.IsEmpty() && m_parent != nullptr) return m_parent->GetName();
    return name.CStr();
}

void Node::AddProtectedName(const char* name) {
    if (m_protectedNames.AddTail(name) == nullptr) throw FX_NoMem();
}

bool Node::IsProtectedName(const char* name) const {
    for (auto* n = m_protectedNames.head; n; n = n->next)
        if (SameName(n->Text(), name)) return true;
    return false;
}

}  // namespace WebApi
