/*
 * Turns configuration text or a JSON array into one child node per element and writes a changed
 * list back through the current update. The load methods rebuild the children and then record
 * their joined texts in m_stored. A later JSON change builds new children, joins the texts they
 * leave in the request's pending value, and compares the result with m_stored to decide whether
 * anything is queued. The pending value is shared by the whole request, so it is emptied around
 * each element and holds a list's own text only when a Set is to follow.
 */
#include "webapi/nodes/NodeSeparatedLists.h"

#include <cstring>

#include "service/log/FZvLogD.h"
#include "webapi/json/JsonResponse.h"
#include "webapi/nodes/ConfigUpdate.h"
#include "webapi/nodes/RequestState.h"
#include "webapi/result/WebApiException.h"

namespace WebApi {

namespace {

// Gives memchr and AppendBytes a valid pointer even when the string has no buffer.
const u8* Bytes(const FString& s) { return s.Data() ? s.Data() : reinterpret_cast<const u8*>(""); }

// Case counts here, unlike in SeenBefore: changing "abc" to "ABC" is a change and gets written.
// The zero-length test keeps memcmp away from null buffers.
bool SameBytes(const FString& a, const FString& b) {
    return a.Length() == b.Length() && (a.Length() == 0 || memcmp(a.Data(), b.Data(), a.Length()) == 0);
}

// The separator depends on joined being non-empty, not on the position: "a" then "" gives "a,",
// but "" then "a" gives just "a".
void AppendJoined(FString_G& joined, char separator, const FString& text) {
    if (!joined.IsEmpty()) joined.AppendChar(static_cast<u8>(separator));
    joined.AppendBytes(Bytes(text), text.Length());
}

// True when list holds an entry equal to text without regard to case; else
// adds text to it.
bool SeenBefore(CMyStringListT& list, const char* text) {
    for (auto* n = list.head; n; n = n->next)
        if (SameName(n->Text(), text)) return true;
    if (list.AddTail(text) == nullptr) throw FX_NoMem();
    return false;
}

// The length is tested first, so the three indexed reads stay inside the text.
bool IsThreeDigits(const char* text) {
    return strlen(text) == 3 && text[0] >= '0' && text[0] <= '9' && text[1] >= '0' && text[1] <= '9' &&
           text[2] >= '0' && text[2] <= '9';
}

}  // namespace

// ---- NodeObjectListOfUnsortedValues ----

void NodeObjectListOfUnsortedValues::WriteJson(JsonValue& out) {
    JsonAllocator& allocator = CurrentJsonAllocator();
    out.SetArray();
    for (u64 i = 0; i < ChildCount(); ++i) {
        auto* element = dynamic_cast<NodeConf*>(ChildAt(i));
        if (element == nullptr) continue;
        JsonValue value;
        element->WriteJson(value);
        out.PushBack(value, allocator);
    }
}

// The element joins the list before it is filled, so when parsing it throws, the list already owns
// it and frees it.
NodeConf* NodeObjectListOfUnsortedValues::AppendElement() {
    NodeConf* element = NewElement();
    // Report lists name report definitions: their references look there.
    if (auto* reference = dynamic_cast<NodeObjectRefBase*>(element)) reference->SetTargetSection("REPORTS");
    AddChild(element);
    return element;
}

void NodeObjectListOfUnsortedValues::DeleteElements() {
    while (ChildCount() > 0)
        RemoveChildAt(ChildCount() - 1);
}

FString_G NodeObjectListOfUnsortedValues::JoinElements(char separator) const {
    FString_G joined;
    for (u64 i = 0; i < ChildCount(); ++i)
        AppendJoined(joined, separator, ChildAt(i)->GetValueText());
    return joined;
}

// ---- NodeCharacterSeparatedListBase ----

FString_G NodeCharacterSeparatedListBase::GetValueText() const { return JoinElements(m_separator); }

void NodeCharacterSeparatedListBase::Load() {
    DeleteElements();
    m_skipped.RemoveAll();
    FString_G section = GetSectionPath();
    FString value;
    if (ReadValueAt(section.CStr(), value)) LoadTokens(value.CStr());
    // Joined from the elements, not copied from the key, so spelling does not count as a change:
    // "a, b,A" loads as a and b and stores "a,b" for a comma list, and the JSON array a, b then
    // writes nothing.
    m_stored = JoinElements(m_separator);
}

void NodeCharacterSeparatedListBase::SetElementsFromText(const char* value) {
    DeleteElements();
    m_skipped.RemoveAll();
    LoadTokens(value);
    m_stored = JoinElements(m_separator);
}

void NodeCharacterSeparatedListBase::LoadTokens(const char* value) {
    const char separators[2] = {m_separator, 0};
    CMyStringListT tokens;
    tokens.AddTokens(value, separators, " ", false);
    CMyStringListT seen;
    for (auto* n = tokens.head; n; n = n->next) {
        const char* token = n->Text();
        // A repeated unknown keyword stops here too, so it is reported once per load.
        if (SeenBefore(seen, token) || token[0] == 0) continue;
        NodeConf* element = AppendElement();
        switch (Kind()) {
        case ElementKind::Container:
            // The text must be set before Load, because a composed element reads its fields from
            // it.
            element->SetValueText(token);
            element->Load();
            break;
        case ElementKind::Keyword:
            // Asked before SetFromString, which would silently turn an unknown word into the
            // default keyword.
            if (!static_cast<NodeEnum*>(element)->IsKeyword(token)) {
                // One unknown word (a typing error, a newer keyword) must not
                // cost the words after it: skipped and reported.
                RemoveChildAt(ChildCount() - 1);
                if (m_skipped.AddTail(token) == nullptr) throw FX_NoMem();
                FString_G path = GetConfigPath();
                g_zvlogWebApi.Print(LOGT_WARN, "Configuration: \"%s\" in %s is no keyword of the list; skipped",
                                    token, path.CStr());
                continue;
            }
            element->SetFromString(token);
            break;
        case ElementKind::Value:
            element->SetFromString(token);
            break;
        }
    }
}

void NodeCharacterSeparatedListBase::SetFromJson(const JsonValueRef& ref) {
    const JsonValue& value = ref.Value();
    DeleteElements();
    // Cleared before the first check, so a throw cannot leave the result of an earlier call
    // standing.
    m_unchanged = false;
    if (!value.IsArray()) ref.ThrowWrongType("Array");
    if (m_required && value.Empty()) throw Exception(Result::MandatoryFieldMissing, "", GetName());
    FString_G& pending = Request().pendingValue;
    FString_G joined;
    for (auto it = value.Begin(); it != value.End(); ++it) {
        NodeConf* element = AppendElement();
        // An element that leaves no text must count as empty, not repeat the text of the one
        // before it.
        pending.Empty();
        element->SetFromJson(JsonValueRef(*it, element));
        // A separator inside an element would split it on the next load.
        if (memchr(Bytes(pending), m_separator, pending.Length()) != nullptr)
            throw Exception(Result::ValidationFailed, "", GetName(), pending);
        AppendJoined(joined, m_separator, pending);
    }
    m_unchanged = SameBytes(joined, m_stored);
    if (m_unchanged) {
        pending.Empty();
        return;
    }
    pending.SetCStr(joined.CStr());
    // The next change in the session is compared with this one, not with what was loaded.
    m_stored = joined;
}

void NodeCharacterSeparatedListBase::ApplyJson(const JsonValue& value) {
    SetFromJson(JsonValueRef(value, this));
    // An empty pending text alone is ambiguous: it stands both for an unchanged list and for one
    // changed to empty. Only the flag tells them apart, and the second still needs its Set.
    if (!m_unchanged) QueuePendingSet();
}

// ---- NodeCommaSeparatedListenerBase ----

FString_G NodeCommaSeparatedListenerBase::OlderKeyPrefix() const {
    FString_G prefix;
    auto* parent = dynamic_cast<const NodeConf*>(Parent());
    if (parent == nullptr) return prefix;
    FString_G path = parent->GetConfigPath();
    const char* text = path.CStr();
    const char* underscore = strchr(text, '_');
    // The first underscore decides: for "HTTP_PROXY" it lies at offset 4, so four characters are
    // copied; "A_B_C" gives "A".
    if (underscore != nullptr && underscore != text) prefix.Append(text, static_cast<u32>(underscore - text));
    return prefix;
}

void NodeCommaSeparatedListenerBase::Load() {
    NodeCharacterSeparatedListBase::Load();
    FString_G prefix = OlderKeyPrefix();
    if (prefix.IsEmpty()) return;
    // The cast holds because a non-empty prefix proves that the parent is a NodeConf.
    FString_G section = static_cast<const NodeConf*>(Parent())->GetConfigPath();
    auto readKey = [&](const char* suffix, FString& out) {
        FString key;
        key.AssignFString(prefix);
        key.AppendCString(suffix);
        return ReadConfigValue(section.CStr(), key.CStr(), out);
    };
    FString address;
    if (!readKey("_ADDR", address)) address.AssignCStr("0.0.0.0");
    CMyStringListT ports;
    for (const char* suffix : {"_PORT", "_ALTERNATE_PORTS"}) {
        FString value;
        if (readKey(suffix, value)) ports.AddTokens(value.CStr(), " ,;", nullptr, true);
    }
    CMyStringListT seen;
    for (auto* n = ports.head; n; n = n->next) {
        if (SeenBefore(seen, n->Text())) continue;
        FString text;
        if (strchr(n->Text(), ':') == nullptr) {
            text.AssignFString(address);
            text.AppendChar(':');
        }
        text.AppendCString(n->Text());
        AppendElement()->SetValueText(text.CStr());
    }
    // Replaces the value the base load stored, so the addresses from the older keys count as
    // already held and sending them back unchanged writes nothing.
    m_stored = JoinElements(',');
}

void NodeCommaSeparatedListenerBase::SetFromJson(const JsonValueRef& value) {
    NodeCharacterSeparatedListBase::SetFromJson(value);
    FString_G prefix = OlderKeyPrefix();
    // When nothing changed, the older lines must stay, since they may still supply some of the
    // elements.
    if (Unchanged() || prefix.IsEmpty()) return;
    FString_G section = static_cast<const NodeConf*>(Parent())->GetConfigPath();
    for (const char* suffix : {"_PORT", "_ALTERNATE_PORTS"}) {
        FString path;
        // For the parent path "HTTP_PROXY" the first line removed is "HTTP_PROXY/HTTP_PORT".
        path.AssignFString(section);
        path.AppendChar('/');
        path.AppendBytes(Bytes(prefix), prefix.Length());
        path.AppendCString(suffix);
        NodeConf_CfgFile::CurrentUpdate().AddDeleteValue(path.CStr());
    }
}

// ---- NodeNewlineSeparatedListBase ----

void NodeNewlineSeparatedListBase::Load() {
    DeleteElements();
    CMyStringListT entries;
    ReadOwnValueNames(entries);
    for (auto* n = entries.head; n; n = n->next) {
        NodeConf* element = AppendElement();
        element->SetValueText(n->Text());
        if (Kind() == ElementKind::Container) element->Load();
    }
    m_stored = JoinElements('\n');
}

void NodeNewlineSeparatedListBase::ApplyJson(const JsonValue& value) { SetFromJson(JsonValueRef(value, this)); }

void NodeNewlineSeparatedListBase::SetFromJson(const JsonValueRef& ref) {
    const JsonValue& value = ref.Value();
    DeleteElements();
    if (!value.IsArray()) ref.ThrowWrongType("Array");
    FString_G& pending = Request().pendingValue;
    // The operation needs the entries one by one; joined serves only the comparison with m_stored.
    CMyStringListT texts;
    FString_G joined;
    for (auto it = value.Begin(); it != value.End(); ++it) {
        NodeConf* element = AppendElement();
        pending.Empty();
        element->SetFromJson(JsonValueRef(*it, element));
        if (texts.AddTail(pending.CStr()) == nullptr) throw FX_NoMem();
        AppendJoined(joined, '\n', pending);
    }
    // Otherwise the last element's text would stay behind as if it were the value of the whole
    // list.
    pending.Empty();
    if (SameBytes(joined, m_stored)) return;
    FString_G path = GetConfigPath();
    auto* replace = NodeConf_CfgFile::CurrentUpdate().AddReplaceUniqueList(path.CStr(), CurrentConfigText());
    for (auto* n = texts.head; n; n = n->next)
        replace->Add(n->Text());
    m_stored = joined;
}

// ---- NodeNewlineSeparatedListRemoveOrderBase ----

void NodeNewlineSeparatedListRemoveOrderBase::Load() {
    NodeNewlineSeparatedListBase::Load();
    // The first entry alone decides whether the list is read as numbered. For a line "000 pattern"
    // the base load has made "000" the element's text, which serves below as the key for reading
    // the pattern.
    if (ChildCount() == 0 || !IsThreeDigits(ChildAt(0)->GetValueText().CStr())) return;
    // The numbered lines load as their patterns; the text keeps them as the
    // service sent it, so a download is byte for byte that text. An edit of
    // the list writes it in the bare form.
    FString_G section = GetConfigPath();
    for (u64 i = 0; i < ChildCount(); ++i) {
        FString_G number = ChildAt(i)->GetValueText();
        if (!IsThreeDigits(number.CStr())) continue;
        FString pattern;
        if (!ReadConfigValue(section.CStr(), number.CStr(), pattern)) continue;
        // A pattern with blanks stands in double quotes: one entry.
        if (pattern.Length() >= 2 && pattern.Data()[0] == '"' && pattern.Data()[pattern.Length() - 1] == '"') {
            // A second string is used because the source bytes lie in the buffer that pattern is
            // about to replace. The minimum length of 2 above keeps a lone quote from matching as
            // both ends and the subtraction from wrapping.
            FString inner;
            inner.Append(pattern.Data() + 1, pattern.Length() - 2);
            pattern.AssignFString(inner);
        }
        // A pattern holding a quote could not be written as one key.
        if (pattern.IsEmpty() || memchr(pattern.Data(), '"', pattern.Length()) != nullptr) continue;
        ChildAt(i)->SetValueText(pattern.CStr());
        // A composed entry (a content type) reads its fields again.
        if (auto* element = dynamic_cast<NodeConf*>(ChildAt(i)); element != nullptr && Kind() == ElementKind::Container)
            element->Load();
    }
    // The base load stored the numbers; storing the patterns instead lets a JSON array of the same
    // patterns compare equal, so the numbered lines stay untouched.
    m_stored = JoinElements('\n');
}

}  // namespace WebApi
