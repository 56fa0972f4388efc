/*
 * Reads and writes the named fields of an entry through one lookup, Field, which throws when the
 * child is missing. A change travels through the pending text in the request state: ApplyDirect
 * empties it, lets one field store its JSON member and returns the resulting text. SetPendingLine
 * then replaces that text with the line built from the fields.
 */
#include "webapi/model/EntryFields.h"

#include "webapi/model/SchemaValues.h"
#include "webapi/nodes/NodePrimitive.h"
#include "webapi/nodes/NodeSeparatedLists.h"
#include "webapi/nodes/RequestState.h"
#include "webapi/result/WebApiException.h"

namespace ConfModel {
namespace detail {

WebApi::NodeConf& Field(WebApi::Node& owner, const char* name) { return ChildOf<WebApi::NodeConf>(owner, name); }

void SetField(WebApi::Node& owner, const char* name, const char* text) { Field(owner, name).SetValueText(text); }

void SetFieldFromString(WebApi::Node& owner, const char* name, const char* text) {
    Field(owner, name).SetFromString(text);
}

void SetFlagField(WebApi::Node& owner, const char* name, bool value) {
    Field(owner, name).SetFromString(value ? "yes" : "no");
}

// Throws as well when the child exists but is not a boolean node.
bool FlagField(WebApi::Node& owner, const char* name) {
    auto* flag = dynamic_cast<WebApi::NodeBoolean*>(&Field(owner, name));
    if (flag == nullptr) WebApi::ThrowWebApiException();
    return flag->Value();
}

FString_G FieldText(WebApi::Node& owner, const char* name) { return Field(owner, name).GetValueText(); }

FString_G ApplyDirect(WebApi::Node& owner, const WebApi::JsonValueRef& object, const char* name) {
    WebApi::NodeConf& field = Field(owner, name);
    const WebApi::JsonValue& member = object.FindMember(name);
    // A reference to state shared by the whole request. It is emptied first so that text left by
    // an earlier field cannot be returned for this one.
    FString_G& pending = WebApi::Request().pendingValue;
    pending.Empty();
    field.SetFromJson(WebApi::JsonValueRef(member, &field));
    // A separated list leaves no pending text when its elements did not
    // change; its joined elements are its text either way.
    if (dynamic_cast<WebApi::NodeCharacterSeparatedListBase*>(&field) != nullptr) return field.GetValueText();
    // A flag answers from its stored value, so true gives "yes", the same word SetFlagField uses.
    if (auto* flag = dynamic_cast<WebApi::NodeBoolean*>(&field)) {
        FString_G text;
        text.AssignCStr(flag->Value() ? "yes" : "no");
        return text;
    }
    // Returned by value, because the next ApplyDirect call empties the shared text.
    return pending;
}

bool ReadEntryLine(const WebApi::NodeConf& entry, FString& line) {
    FString_G section = entry.GetSectionPath();
    return entry.ReadValueAt(section.CStr(), line);
}

void SetPendingLine(const FString& line) { WebApi::Request().pendingValue.AssignFString(line); }

}  // namespace detail
}  // namespace ConfModel
