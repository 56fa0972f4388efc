/*
 * Ties a node to its entry in the session's configuration text. The entry's path joins a section
 * path, set or taken from the parent, with a key, set or taken from the name. Reads look that path
 * up in the text; writes do not touch the text but queue operations on the current update. Modify
 * opens that update, lets ApplyJson fill it and then applies it in one step, so StoreJson and
 * QueuePendingSet need an open UpdateScope.
 */
#include "webapi/nodes/NodeConf.h"

#include "webapi/nodes/NodeObjectListBase.h"

#include "webapi/nodes/ChangeRight.h"
#include "webapi/nodes/ConfigUpdate.h"
#include "webapi/nodes/NodeContainer.h"
#include "webapi/nodes/NodeObjectListBase.h"
#include "webapi/nodes/NodePrimitive.h"
#include "webapi/nodes/RequestState.h"
#include "webapi/result/WebApiException.h"

namespace WebApi {

namespace {

constexpr size_t kValueBuffer = 8192;

void RequireReadAllowed() {
    if (!Request().readAllowed) ThrowWebApiException();
}

// The new text is copied before the old one is deleted, so text may point into the old one. Null
// leaves the slot null, which makes the getters derive the value again.
void ReplaceText(FString_G*& slot, const char* text) {
    FString_G* fresh = nullptr;
    if (text != nullptr) {
        fresh = new FString_G();
        fresh->AssignCStr(text);
    }
    delete slot;
    slot = fresh;
}

void CollectName(CMyStringListT* names, CMyStringListT::Node*, const char* name) {
    if (name[0] == 0 || name[0] == '#') return;
    if (names->AddTail(name) == nullptr) throw FX_NoMem();
}

}  // namespace

NodeConf::~NodeConf() {
    delete m_sectionPath;
    delete m_key;
}

void NodeConf::Get(Response& response) {
    ConfigReadScope read;
    NodeHandler::Get(response);
}

// Asks the children only and stops at the first that refers to node; without children the answer
// is false.
bool NodeConf::References(const Node* node) {
    for (u64 i = 0; i < ChildCount(); ++i)
        if (ChildAt(i)->References(node)) return true;
    return false;
}

void NodeConf::Remove() {
    throw Exception(Result::MethodNotAllowed, "", "REMOVE", GetConfigPath());
}

Response NodeConf::Modify(const JsonDocument& document) {
    RequireChangeRight();
    CMyStringListT& text = CurrentConfigText();
    try {
        NodeConf_CfgFile::UpdateScope change;
        // A text left by an earlier change would otherwise be taken for this element's own value
        // below.
        Request().pendingValue.Empty();
        ApplyJson(document);
        // An element of a list of value lines leaves its line as the
        // pending value (the list writes it when the whole list changes):
        // changed on its own, the element writes it here.
        auto* list = dynamic_cast<NodeObjectListBase*>(Parent());
        if (list != nullptr && list->ElementsAreValueLines() && !Request().pendingValue.IsEmpty()) {
            QueuePendingSet();
            Request().pendingValue.Empty();
        }
        // A failed change leaves the text untouched.
        change.Operations().ApplyAllOrNothing(text);
    } catch (...) {
        // The nodes may already hold values from the refused JSON while the text is unchanged, so
        // they are loaded again from the text. The update scope has ended by now and its queued
        // operations are gone.
        try {
            ConfigReadScope read;
            Load();
        } catch (...) {
            // The node keeps what it had; the change's own failure matters.
        }
        // With the inner handler finished, this rethrows the exception of the change, not one from
        // Load.
        throw;
    }
    return Response{};
}

FString_G NodeConf::GetKey() const {
    if (m_key != nullptr) return *m_key;
    return m_name;
}

void NodeConf::SetSectionPath(const char* text) { ReplaceText(m_sectionPath, text); }

void NodeConf::SetKey(const char* text) { ReplaceText(m_key, text); }

// A set section path wins even when it is empty; a parent that is not a NodeConf ends the path.
FString_G NodeConf::GetSectionPath() const {
    if (m_sectionPath != nullptr) return *m_sectionPath;
    auto* parent = dynamic_cast<const NodeConf*>(m_parent);
    if (parent != nullptr) return parent->GetConfigPath();
    return FString_G();
}

// Section a/b with key c d gives a/b/"c d", the quotes keeping the blank inside one path step. An
// empty section gives the key alone without a leading slash, and an empty key gives the section
// itself.
FString_G NodeConf::GetConfigPath() const {
    FString_G section = GetSectionPath();
    FString key = GetKey();
    key.QuoteIfNeeded();
    if (section.IsEmpty()) return FString_G(key);
    if (!key.IsEmpty()) {
        section.AppendChar('/');
        section.AppendBytes(key.Data(), key.Length());
    }
    return section;
}

// The search starts at this node and stops at the nearest NodeObject, whose section must be listed
// in the text. Without such an object, or with an empty path, the entry counts as present.
bool NodeConf::EntryInText() const {
    for (const Node* node = this; node != nullptr; node = node->Parent()) {
        auto* entry = dynamic_cast<const NodeObject*>(node);
        if (entry == nullptr) continue;
        FString_G section = entry->GetConfigPath();
        if (section.IsEmpty()) return true;
        CMyStringListT found;
        return CurrentConfigText().ListTreeSectionsF(&found, "%s", section.CStr()) > 0;
    }
    return true;
}

bool NodeConf::ReadConfigValue(const char* section, const char* key, FString& out) {
    RequireReadAllowed();
    CMyStringListT& text = CurrentConfigText();
    FString quoted;
    quoted.AssignCStr(key ? key : "");
    quoted.QuoteIfNeeded();
    char value[kValueBuffer];
    text.GetTreeValueF(value, "%s/%s", section ? section : "", quoted.CStr());
    out.AssignCStr(value);
    // A key that stands without a value also gives false, with out empty.
    return value[0] != 0;
}

bool NodeConf::ReadValueAt(const char* section, FString& out) const {
    FString_G key = GetKey();
    return ReadConfigValue(section, key.CStr(), out);
}

bool ReadValueNames(const char* path, CMyStringListT& out) {
    RequireReadAllowed();
    // out may hold names already, so only growth during this call counts as a find.
    u64 before = out.count;
    CurrentConfigText().EnumTreeValuesF(CollectName, &out, "%s", path);
    return out.count > before;
}

bool NodeConf::ReadOwnValueNames(CMyStringListT& out) const {
    FString_G path = GetConfigPath();
    path.AppendCString("/*");
    return ReadValueNames(path.CStr(), out);
}

u64 NodeConf::ReadOwnSectionNames(CMyStringListT& out) const {
    RequireReadAllowed();
    FString_G path = GetConfigPath();
    FString_G value = GetValueText();
    // The node's value text serves as the pattern for the section names; an empty one lists them
    // all.
    return CurrentConfigText().ListTreeSectionsF(&out, "%s/%s", path.CStr(),
                                                 value.IsEmpty() ? "*" : value.CStr());
}

void NodeConf::QueuePendingSet() const {
    FString_G path = GetConfigPath();
    NodeConf_CfgFile::CurrentUpdate().AddSet(path.CStr(), Request().pendingValue.CStr());
}

void NodeConf::StoreJson(const JsonValue* value) {
    if (value == nullptr || value->IsNull()) return;
    // A value node that keeps its value writes nothing (the text keeps its
    // spelling and gains no key it lacked), unless its entry is new.
    if (auto* primitive = dynamic_cast<NodePrimitive*>(this)) {
        FString_G before = primitive->ConfigText();
        SetFromJson(JsonValueRef(*value, this));
        FString_G after = primitive->ConfigText();
        // With "5" before and after, nothing is queued if the entry stands in the text; for an
        // entry not yet there the same "5" is queued, so that it gets written.
        if (before.Length() == after.Length() && before.Compare(after.Data(), after.Length()) == 0 && EntryInText())
            return;
        Request().pendingValue.AssignFString(after);
        QueuePendingSet();
        return;
    }
    // For other nodes SetFromJson has to leave the line's text in pendingValue, since
    // QueuePendingSet takes the value from there.
    SetFromJson(JsonValueRef(*value, this));
    QueuePendingSet();
}

}  // namespace WebApi
