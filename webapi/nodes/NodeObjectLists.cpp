/*
 * Fills and changes the entries of section lists and value lists. Loading discards the present
 * entries, reads the names from the configuration text and lets each new entry load itself. JSON
 * for a section list is merged by name, while JSON for a value list rebuilds the entries and
 * collects their lines in one replace operation. Text changes are only queued here, so an update
 * transaction must be open before a JSON function or QueueValueRemoval runs.
 */
#include "webapi/nodes/NodeObjectLists.h"

#include <strings.h>

#include <cstring>

#include "webapi/nodes/ConfigUpdate.h"
#include "webapi/nodes/RequestState.h"
#include "webapi/result/WebApiException.h"

namespace WebApi {
namespace detail {

namespace {

void DeleteEntries(NodeObjectListBase& list) {
    while (list.ChildCount() > 0)
        list.RemoveChildAt(list.ChildCount() - 1);
}

// Builds the entry name with the list's factory and appends it; null when
// the factory gives none.
NodeConf* AppendEntry(NodeObjectListBase& list, const char* name) {
    NodeConf* entry = list.CreateElement(name);
    if (entry != nullptr) list.AddChild(entry);
    return entry;
}

void LoadEntries(NodeObjectListBase& list, CMyStringListT& names) {
    for (auto* n = names.head; n; n = n->next) {
        if (n->Text()[0] == 0) continue;
        // AppendEntry has already put the entry into the list; Load needs that parent to work out
        // the default section path.
        if (NodeConf* entry = AppendEntry(list, n->Text())) entry->Load();
    }
}

// A member name as a checked entry name: one without a zero inside that
// IsValidElementName accepts, else ValidationFailed ("name", the name).
const char* EntryName(const JsonValue& name) {
    const char* text = name.GetString();
    if (strlen(text) != name.GetStringLength() || !IsValidElementName(text))
        throw Exception(Result::ValidationFailed, "", "name", text);
    return text;
}

int CompareNoCase(void*, const char* a, const char* b) { return strcasecmp(a, b); }

}  // namespace

void LoadSectionEntries(NodeObjectListBase& list) {
    DeleteEntries(list);
    CMyStringListT names;
    list.ReadOwnSectionNames(names);
    LoadEntries(list, names);
}

void LoadValueEntries(NodeObjectListBase& list) {
    DeleteEntries(list);
    CMyStringListT names;
    list.ReadOwnValueNames(names);
    LoadEntries(list, names);
}

void ApplySectionEntries(NodeObjectListBase& list, const JsonValueRef& ref) {
    const JsonValue& value = ref.Value();
    if (!value.IsObject()) ref.ThrowWrongType("Object");
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
        const char* name = EntryName(it->name);
        // The lookup is repeated for each member, so a name given twice updates the entry that its
        // first occurrence created.
        u64 index = list.FindChildIndex(name);
        auto* entry = index ? dynamic_cast<NodeConf*>(list.ChildAt(index - 1)) : nullptr;
        if (entry == nullptr) {
            entry = AppendEntry(list, name);
            if (entry == nullptr) {
                FString_G path = list.GetConfigPath();
                throw Exception(Result::MethodNotAllowed, "", "ADD", path);
            }
            FString_G path = entry->GetConfigPath();
            NodeConf_CfgFile::CurrentUpdate().AddCreateSection(path.CStr());
        }
        entry->SetFromJson(JsonValueRef(it->value, entry));
    }
}

void ReplaceValueEntries(NodeObjectListBase& list, const JsonValueRef& ref) {
    FString_G path = list.GetConfigPath();
    // The operation is queued without lines and filled through this pointer as the entries are
    // built below.
    auto* replace = NodeConf_CfgFile::CurrentUpdate().AddReplaceOrderedList(path.CStr(), CurrentConfigText());
    DeleteEntries(list);
    const JsonValue& value = ref.Value();
    if (!value.IsObject()) ref.ThrowWrongType("Object");
    CMyStringListT names;
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it)
        if (names.AddTail(EntryName(it->name)) == nullptr) throw FX_NoMem();
    // Sorting without regard to case puts "a" and "A" side by side, so comparing each name with
    // its successor finds every duplicate. Members "b", "C", "a" give the order a, b, C.
    if (names.Sort(CompareNoCase, nullptr) < 0) throw FX_NoMem();
    FString_G& pending = Request().pendingValue;
    for (auto* n = names.head; n; n = n->next) {
        if (n->next != nullptr && SameName(n->Text(), n->next->Text()))
            throw Exception(Result::ValidationFailed, "", "name", n->next->Text());
        NodeConf* entry = AppendEntry(list, n->Text());
        if (entry == nullptr) throw Exception(Result::NoObjectCreated, "", n->Text());
        static const JsonValue kNull;
        const JsonValue* member = &kNull;
        // Exact spelling is enough, because the names were taken from these same members.
        for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it)
            if (strcmp(it->name.GetString(), n->Text()) == 0) {
                member = &it->value;
                break;
            }
        // Without this, an entry that sets no text would get the line of the entry before it.
        pending.Empty();
        entry->SetFromJson(JsonValueRef(*member, entry));
        if (!pending.IsEmpty()) replace->Add(n->Text(), pending.CStr());
    }
    // NodeContainer::SetFromJson queues a Set for text still pending after a child, which would
    // write the last entry's line at the list's own path.
    pending.Empty();
}

void QueueValueRemoval(NodeConf& element) {
    FString_G path = element.GetConfigPath();
    NodeConf_CfgFile::CurrentUpdate().AddDeleteValue(path.CStr());
}

}  // namespace detail
}  // namespace WebApi
