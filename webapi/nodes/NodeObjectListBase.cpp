/*
 * Carries out PUT and DELETE on list elements while keeping the node tree and the request's
 * configuration text in step. Both operations check the change right first, then queue their text
 * operations in an UpdateScope and write them with ApplyAllOrNothing. Delete drops the node only
 * after the text has changed. Put adds a new node before anything is applied, because the node's
 * path depends on its parent, and takes it out again on failure.
 */
#include "webapi/nodes/NodeObjectListBase.h"

#include <cstring>

#include "webapi/json/JsonBody.h"
#include "webapi/nodes/ChangeRight.h"
#include "webapi/nodes/ConfigUpdate.h"
#include "webapi/nodes/RequestState.h"
#include "webapi/result/WebApiException.h"

namespace WebApi {

namespace {

Node* TopOf(Node* node) {
    while (node->Parent() != nullptr)
        node = node->Parent();
    return node;
}

// Runs the element's own change with the parsed body.
class ElementQuery : public NodeJsonQuery {
public:
    explicit ElementQuery(NodeConf& element) : m_element(element) {}
    Response Query(const JsonDocument& document) override { return m_element.Modify(document); }

private:
    NodeConf& m_element;
};

}  // namespace

// A null name counts as length 0 and is refused before strpbrk sees it. The limit is in bytes, so
// 64 two-byte UTF-8 characters just fit into 128.
bool IsValidElementName(const char* name) {
    size_t length = name ? strlen(name) : 0;
    return length >= 1 && length <= NodeObjectListBase::kMaxElementName && strpbrk(name, "<>\"\\/") == nullptr &&
           strpbrk(name, "\r\n") == nullptr;
}

void NodeObjectListBase::SetProtectedNames(const char* text) {
    CMyStringListT pieces;
    pieces.AddTokens(text, ",", nullptr, true);
    for (auto* n = pieces.head; n; n = n->next)
        AddProtectedName(n->Text());
}

void NodeObjectListBase::QueueElementCreation(NodeConf& element) {
    NodeConf_CfgFile::CurrentUpdate().AddCreateSection(element.GetConfigPath().CStr());
}

void NodeObjectListBase::QueueElementRemoval(NodeConf& element) {
    NodeConf_CfgFile::CurrentUpdate().AddDeleteSection(element.GetConfigPath().CStr());
}

Response NodeObjectListBase::Delete(const char* childName) {
    RequireChangeRight();
    if (IsProtectedName(childName)) throw Exception(Result::ObjectMustNotBeDeleted, "", childName);
    u64 index = FindChildIndex(childName);
    // FindChildIndex counts from 1 and gives 0 for no match, while ChildAt counts from 0.
    auto* element = index ? dynamic_cast<NodeConf*>(ChildAt(index - 1)) : nullptr;
    if (element == nullptr) throw Exception(Result::NotFound, "", childName);
    // The search starts at the root, since a reference to this element can sit in another branch
    // of the tree.
    if (TopOf(this)->References(element)) throw Exception(Result::ObjectIsReferenced, "", element->GetName());
    {
        NodeConf_CfgFile::UpdateScope change;
        QueueElementRemoval(*element);
        change.Operations().ApplyAllOrNothing(CurrentConfigText());
    }
    RemoveChildAt(index - 1);
    ElementsChanged();
    return Response{};
}

Response NodeObjectListBase::Put(const char* childName, const RequestBody& body, const char* contentType) {
    RequireChangeRight();
    NodeConf_CfgFile::UpdateScope change;
    u64 index = FindChildIndex(childName);
    auto* element = index ? dynamic_cast<NodeConf*>(ChildAt(index - 1)) : nullptr;
    bool created = false;
    if (element == nullptr) {
        // A child that has this name but is not a configuration node blocks the name.
        if (index != 0) throw Exception(Result::NoObjectCreated, "", childName);
        if (!IsValidElementName(childName)) throw Exception(Result::ValidationFailed, "", "name", childName);
        element = CreateElement(childName);
        if (element == nullptr) throw Exception(Result::NoObjectCreated, "", childName);
        // Keeps index counting from 1: a fourth element gets position 3 and index 4, and the catch
        // block removes position 3.
        index = AddChild(element) + 1;
        created = true;
    }
    try {
        if (created) QueueElementCreation(*element);
        ElementQuery query(*element);
        Response response = ParseJsonBody(query, body, contentType);
        change.Operations().ApplyAllOrNothing(CurrentConfigText());
        if (created) ElementsChanged();
        return response;
    } catch (...) {
        if (created) RemoveChildAt(index - 1);
        throw;
    }
}

}  // namespace WebApi
