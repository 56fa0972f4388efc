/*
 * Holds single configuration values and converts them between configuration text, JSON and their
 * typed form. Loading reads the text and falls back to a default without raising an error for a
 * missing value. JSON input is stricter: the type is checked, CheckValueText puts the text into
 * the request's pendingValue, Validate may refuse it, and only then does the node take the value.
 * The caller turns the pending text into a Set operation, so SetFromJson alone does not change the
 * configuration text.
 */
#include "webapi/nodes/NodePrimitive.h"

#include <cstdio>
#include <cstring>

#include "webapi/json/JsonResponse.h"
#include "webapi/nodes/RequestState.h"
#include "webapi/result/WebApiException.h"

namespace WebApi {

namespace {

// The cast is needed because CStr is not callable on a const string. The pointer belongs to s and
// is good only while s lives unchanged.
const char* Text(const FString_G& s) { return const_cast<FString_G&>(s).CStr(); }

}  // namespace

void NodePrimitive::Get(Response&) {
    throw Exception(Result::MethodNotAllowed, "", "GET", GetConfigPath());
}

Response NodePrimitive::Post(const RequestBody&, const char*) {
    throw Exception(Result::MethodNotAllowed, "", "POST", GetConfigPath());
}

void NodePrimitive::Load() {
    FString_G section = GetSectionPath();
    LoadFrom(section.CStr());
}

// For a value changed on its own, with a transaction open. NodeContainer calls SetFromJson
// directly and queues the Set itself.
void NodePrimitive::ApplyJson(const JsonValue& value) {
    SetFromJson(JsonValueRef(value, this));
    QueuePendingSet();
}

void NodePrimitive::ThrowMandatory() const {
    throw Exception(Result::MandatoryFieldMissing, "", GetName());
}

// True means there is a text to validate. An empty text either throws, when the value is required,
// or clears the pending text and returns false, so callers skip Validate.
bool NodePrimitive::CheckValueText(const char* text) {
    if (text != nullptr && text[0] != 0) {
        Request().pendingValue.SetCStr(text);
        return true;
    }
    if (m_required) ThrowMandatory();
    Request().pendingValue.Empty();
    return false;
}

// ---- NodeString ----

void NodeString::SetDefault(const char* text) {
    m_default.SetCStr(text);
    // Null means there is no default and makes the value mandatory; an empty text is a real
    // default and makes it optional.
    m_required = text == nullptr;
}

void NodeString::SetFromString(const char* text) {
    if (text == nullptr || text[0] == 0) {
        // An empty text is an error only when no default can stand in for it.
        if (m_default.IsEmpty() && m_required) ThrowMandatory();
        SetValueText(Text(m_default));
        return;
    }
    SetValueText(text);
}

void NodeString::SetFromJson(const JsonValueRef& ref) {
    const JsonValue& value = ref.Value();
    if (!value.IsString()) ref.ThrowWrongType("String");
    const char* text = value.GetString();
    size_t length = value.GetStringLength();
    // The value has to fit on one configuration line, so a line break would split it. A zero
    // inside would cut it short, since the text is handled as a C string from here on.
    if (strlen(text) != length || strpbrk(text, "\r\n") != nullptr)
        throw Exception(Result::ValidationFailed, "", GetName(), "String");
    // A configuration line holds at most 8191 characters, key and
    // indentation included: a longer value could be saved but never read
    // back, so it is refused here with its limit.
    if (length > kMaxValueLength) {
        // 48 bytes are enough: even a ten-digit limit gives 29 characters and the ending zero.
        char limit[48];
        snprintf(limit, sizeof limit, "at most %u characters", kMaxValueLength);
        throw Exception(Result::ValidationFailed, "", GetName(), limit);
    }
    if (CheckValueText(text)) Validate(text);
    // An optional value given as "" is stored empty; the default is not put in its place.
    SetValueText(text);
}

void NodeString::LoadFrom(const char* sectionPath) {
    FString text;
    // A missing mandatory value does not throw here, so an incomplete configuration can still be
    // loaded.
    if (ReadValueAt(sectionPath, text))
        SetValueText(text.CStr());
    else
        SetValueText(Text(m_default));
}

void NodeString::WriteJson(JsonValue& out) {
    FString_G text = GetValueText();
    // Passing the allocator makes the JSON value copy the characters, which it needs because text
    // ends with this method.
    out.SetString(text.Data() ? reinterpret_cast<const char*>(text.Data()) : "", text.Length(),
                  CurrentJsonAllocator());
}

// ---- NodeInteger ----

void NodeInteger::SetDefault(i32 value) {
    m_default = value;
    m_required = false;
}

FString_G NodeInteger::GetValueText() const {
    FString_G text;
    text.Format("%d", m_integerValue);
    return text;
}

void NodeInteger::SetFromString(const char* text) {
    if (text == nullptr || text[0] == 0) {
        m_integerValue = m_default;
        return;
    }
    FString digits;
    digits.AssignCStr(text);
    i32 value = digits.ToInt(10);
    // The two kNoValue results count as missing only for a required number; otherwise they are
    // stored like any other.
    if (m_required && (value == kNoValueHigh || value == kNoValueLow)) ThrowMandatory();
    m_integerValue = value;
}

void NodeInteger::SetFromJson(const JsonValueRef& ref) {
    const JsonValue& value = ref.Value();
    if (!value.IsInt()) ref.ThrowWrongType("Int");
    i32 number = value.GetInt();
    FString text;
    text.Format("%d", number);
    // A formatted number is never empty, so Validate always runs and 0 is written as "0", not
    // taken as missing.
    if (CheckValueText(text.CStr())) Validate(number);
    m_integerValue = number;
}

void NodeInteger::LoadFrom(const char* sectionPath) {
    FString text;
    if (ReadValueAt(sectionPath, text))
        SetFromString(text.CStr());
    else
        m_integerValue = m_default;
}

void NodeInteger::WriteJson(JsonValue& out) { out.SetInt(m_integerValue); }

// ---- NodeBoolean ----

void NodeBoolean::SetDefault(bool value) {
    m_default = value;
    m_required = false;
}

// Gives one spelling for each state, so NodeContainer can compare before and after. If the text
// says "true" and JSON sends true, both sides are "yes" and the line keeps its own spelling.
FString_G NodeBoolean::ConfigText() const {
    FString_G text;
    text.AssignCStr(m_value ? "yes" : "no");
    return text;
}

void NodeBoolean::SetFromString(const char* text) {
    if (text == nullptr || text[0] == 0) {
        m_value = m_default;
        return;
    }
    FString word;
    word.AssignCStr(text);
    word.MakeLower();
    // Any other word is false: "TRUE" matches after lowering, but "on" does not. Only an empty
    // text selects the default.
    m_value = word.Equals("yes") || word.Equals("true") || word.Equals("1");
}

void NodeBoolean::SetFromJson(const JsonValueRef& ref) {
    const JsonValue& value = ref.Value();
    if (!value.IsBool()) ref.ThrowWrongType("Bool");
    bool flag = value.GetBool();
    if (CheckValueText(flag ? "yes" : "no")) Validate(flag);
    m_value = flag;
}

void NodeBoolean::LoadFrom(const char* sectionPath) {
    FString text;
    // The result can be ignored, because SetFromString turns an empty text into the default.
    ReadValueAt(sectionPath, text);
    SetFromString(text.CStr());
}

void NodeBoolean::WriteJson(JsonValue& out) { out.SetBool(m_value); }

// ---- NodeEnum ----

void NodeEnum::SetFromString(const char* text) {
    // An unknown word is replaced by the default without an error, so it does not stop the loading
    // of the other nodes.
    if (text != nullptr && text[0] != 0 && IsKeyword(text))
        SetValueText(text);
    else
        SetValueText(Text(Default()));
}

void NodeEnum::LoadFrom(const char* sectionPath) {
    FString text;
    if (ReadValueAt(sectionPath, text))
        SetFromString(text.CStr());
    else
        SetFromString(Text(Default()));
}

// ---- NodeObjectRefBase ----

void NodeObjectRefBase::LoadFrom(const char* sectionPath) {
    FString text;
    // With nothing to read, the node keeps the value it already has; no default is applied.
    if (ReadValueAt(sectionPath, text)) SetFromString(text.CStr());
}

// Joins the target section and the referenced name into a path and compares it with the node's own
// path in any case. Target "Servers" and value "main" match a node at "servers/Main".
// NodeObjectListBase::Delete relies on this to refuse removing an element still in use.
bool NodeObjectRefBase::References(const Node* node) {
    auto* conf = dynamic_cast<const NodeConf*>(node);
    if (conf != nullptr) {
        FString target;
        target.AssignFString(m_target);
        target.AppendChar('/');
        FString name = GetValueText();
        // The name becomes one part of a path, so it is quoted where needed before it is joined.
        name.QuoteIfNeeded();
        target.AppendBytes(name.Data() ? name.Data() : reinterpret_cast<const u8*>(""), name.Length());
        FString_G path = conf->GetConfigPath();
        if (target.Length() == path.Length() && target.CompareNoCase(path.Data(), path.Length()) == 0) return true;
    }
    return NodeConf::References(node);
}

void NodeObjectRefBase::Validate(const char* value) {
    CMyStringListT sections;
    // Looks in the request's text, not in the node tree, so an entry whose creation is only queued
    // is not found yet.
    CurrentConfigText().ListTreeSectionsF(&sections, "%s/*", Text(m_target));
    for (auto* n = sections.head; n; n = n->next)
        if (SameName(n->Text(), value)) return;
    throw Exception(Result::ReferenceNotResolved, "", value, m_target);
}

}  // namespace WebApi
