#include "webapi/nodes/ConfigUpdate.h"

#include <cstring>
#include <utility>

#include "webapi/nodes/Node.h"
#include "webapi/nodes/RequestState.h"
#include "webapi/result/WebApiException.h"

namespace WebApi {

void CopyLines(const CMyStringListT& source, CMyStringListT& target) {
    for (auto* n = source.head; n; n = n->next)
        if (target.AddTail(n->Text()) == nullptr) throw FX_NoMem();
}

void SwapLines(CMyStringListT& a, CMyStringListT& b) {
    std::swap(a.count, b.count);
    std::swap(a.head, b.head);
    std::swap(a.tail, b.tail);
}

namespace NodeConf_CfgFile {

namespace {

bool IsEmptyPath(const FString& path) { return path.IsEmpty(); }

void CollectOldKey(CMyStringListT* keys, CMyStringListT::Node*, const char* name) {
    if (name[0] == 0 || name[0] == '#') return;
    if (keys->AddTail(name) == nullptr) throw FX_NoMem();
}

// Removes the first entry of list equal to text without regard to case;
// every one when all is set.
void RemoveNames(CMyStringListT& list, const char* text, bool all) {
    for (auto* n = list.head; n;) {
        auto* next = n->next;
        if (SameName(n->Text(), text)) {
            list.RemoveAt(n);
            if (!all) return;
        }
        n = next;
    }
}

// True when the line holds nothing but name (in double quotes when it has
// a blank or "/"), after its indentation.
bool IsBareLine(const char* line, const char* name) {
    while (*line == '\t' || *line == ' ')
        line++;
    FString key;
    key.AssignCStr(name);
    key.QuoteIfNeeded();
    return strcmp(line, key.CStr()) == 0;
}

}  // namespace

void Update::Set::Apply(CMyStringListT& text) {
    if (IsEmptyPath(m_path)) return;
    // A line that already holds the value stays as it is written (the
    // spelling of its key, its spacing).
    char current[8192];
    if (text.GetTreeValueF(current, "%s", m_path.CStr()) != nullptr && strcmp(current, m_value.CStr()) == 0) return;
    // A line that exists keeps its indentation and the spelling of its key;
    // an empty value leaves the key alone on its line.
    if (auto* line = text.FindTreeValueF("%s", m_path.CStr())) {
        const char* old = line->Text();
        size_t indent = strspn(old, "\t ");
        const char* key = old + indent;
        size_t keyLength = 0;
        if (key[0] == '"') {
            const char* close = strchr(key + 1, '"');
            keyLength = close ? static_cast<size_t>(close - key) + 1 : strlen(key);
        } else {
            keyLength = strcspn(key, "\t ");
        }
        FString rewritten;
        rewritten.Append(old, static_cast<u32>(indent + keyLength));
        if (!m_value.IsEmpty()) {
            rewritten.AppendChar(' ');
            rewritten.AppendBytes(m_value.Data(), m_value.Length());
        }
        if (text.ReplaceAt(&line, rewritten.CStr()) == nullptr) throw FX_NoMem();
        return;
    }
    auto* added = text.SetTreeValueF(m_value.CStr(), "%s", m_path.CStr());
    // A new key with an empty value stands alone on its line too.
    if (added != nullptr && m_value.IsEmpty()) {
        FString bare;
        bare.AssignCStr(added->Text());
        u32 length = bare.Length();
        while (length > 0 && (bare.Data()[length - 1] == ' ' || bare.Data()[length - 1] == '\t')) length--;
        if (length != bare.Length()) {
            FString trimmed;
            trimmed.Append(bare.CStr(), length);
            if (text.ReplaceAt(&added, trimmed.CStr()) == nullptr) throw FX_NoMem();
        }
    }
}

void Update::Unset::Apply(CMyStringListT& text) {
    if (!IsEmptyPath(m_path)) text.SetTreeValueF("", "%s", m_path.CStr());
}

void Update::DeleteValue::Apply(CMyStringListT& text) {
    if (IsEmptyPath(m_path)) return;
    if (auto* line = text.FindTreeValueF("%s", m_path.CStr())) text.RemoveAt(line);
}

void Update::DeleteSection::Apply(CMyStringListT& text) {
    if (!IsEmptyPath(m_path)) text.DeleteTreeEntryF("%s", m_path.CStr());
}

void Update::CreateSection::Apply(CMyStringListT& text) {
    if (!IsEmptyPath(m_path)) text.CreateTreeNodeF("%s", m_path.CStr());
}

Update::ReplaceList::ReplaceList(const char* path, CMyStringListT& text) : ConfigOperation(path) {
    text.EnumTreeValuesF(CollectOldKey, &m_oldKeys, "%s/*", m_path.CStr());
}

FString Update::ReplaceList::Key(const char* name) const {
    // The line tree reads "\\" in a path as "/": an entry named with one
    // cannot be addressed, and its path stays empty (no operation acts).
    if (strchr(name, '\\') != nullptr) return FString();
    FString key;
    key.AssignCStr(name);
    key.QuoteIfNeeded();
    FString path;
    path.AssignFString(m_path);
    if (!path.IsEmpty()) path.AppendChar('/');
    path.AppendBytes(key.Data() ? key.Data() : reinterpret_cast<const u8*>(""), key.Length());
    return path;
}

void Update::ReplaceList::Apply(CMyStringListT& text) {
    for (auto* n = m_oldKeys.head; n; n = n->next) {
        auto* line = text.FindTreeValueF("%s", Key(n->Text()).CStr());
        if (line != nullptr) text.RemoveAt(line);
    }
}

void Update::ReplaceUniqueList::Add(const char* value) {
    RemoveNames(m_oldKeys, value, true);
    if (m_values.AddTail(value) == nullptr) throw FX_NoMem();
}

void Update::ReplaceUniqueList::Apply(CMyStringListT& text) {
    for (auto* n = m_values.head; n; n = n->next) {
        FString key = Key(n->Text());
        // A line that already reads exactly so stays as it is.
        if (auto* line = text.FindTreeValueF("%s", key.CStr()); line != nullptr && IsBareLine(line->Text(), n->Text()))
            continue;
        auto* line = text.SetTreeValueF("", "%s", key.CStr());
        // A key without a value is written without a blank after it.
        size_t length = line ? strlen(line->Text()) : 0;
        if (length > 0 && line->Text()[length - 1] == ' ' && text.ReplaceAt(&line, line->Text(), length - 1) == nullptr)
            throw FX_NoMem();
    }
    ReplaceList::Apply(text);
}

void Update::ReplaceOrderedList::Add(const char* name, const char* value) {
    if (m_names.AddTail(name) == nullptr || m_values.AddTail(value) == nullptr) throw FX_NoMem();
}

void Update::ReplaceOrderedList::Apply(CMyStringListT& text) {
    u32 spare = 0;
    auto* value = m_values.head;
    for (auto* name = m_names.head; name && value; name = name->next, value = value->next) {
        if (m_oldKeys.head != nullptr) {
            // An old entry not reused yet that already carries the new name
            // moves aside under a free name first, so that no two lines
            // share a name while the list is renumbered.
            for (auto* other = m_oldKeys.head->next; other; other = other->next) {
                if (!SameName(other->Text(), name->Text())) continue;
                FString aside;
                do {
                    aside.Format("~reorder-%u", ++spare);
                } while (text.FindTreeValueF("%s", Key(aside.CStr()).CStr()) != nullptr);
                if (text.RenameTreeValueF(aside.CStr(), "%s", Key(other->Text()).CStr()) != nullptr &&
                    m_oldKeys.ReplaceAt(&other, aside.CStr()) == nullptr)
                    throw FX_NoMem();
            }
            text.RenameTreeValueF(name->Text(), "%s", Key(m_oldKeys.head->Text()).CStr());
            m_oldKeys.RemoveAt(m_oldKeys.head);
        }
        text.SetTreeValueF(value->Text(), "%s", Key(name->Text()).CStr());
    }
    ReplaceList::Apply(text);
}

Update::Set* Update::AddSet(const char* path, const char* value) { return Append(new Set(path, value)); }
Update::Unset* Update::AddUnset(const char* path) { return Append(new Unset(path)); }
Update::CreateSection* Update::AddCreateSection(const char* path) { return Append(new CreateSection(path)); }
Update::DeleteSection* Update::AddDeleteSection(const char* path) { return Append(new DeleteSection(path)); }
Update::DeleteValue* Update::AddDeleteValue(const char* path) { return Append(new DeleteValue(path)); }

Update::ReplaceUniqueList* Update::AddReplaceUniqueList(const char* path, CMyStringListT& text) {
    return Append(new ReplaceUniqueList(path, text));
}

Update::ReplaceOrderedList* Update::AddReplaceOrderedList(const char* path, CMyStringListT& text) {
    return Append(new ReplaceOrderedList(path, text));
}

void Update::ApplyAll(CMyStringListT& text) {
    for (u64 i = 0; i < m_operations.Count(); ++i)
        m_operations.At(i)->Apply(text);
}

void Update::ApplyAllOrNothing(CMyStringListT& text) {
    CMyStringListT edited;
    CopyLines(text, edited);
    ApplyAll(edited);
    SwapLines(text, edited);
}

UpdateScope::UpdateScope() : m_outer(Request().update) { Request().update = &m_update; }

UpdateScope::~UpdateScope() {
    Request().update = m_outer;
    Request().pendingValue.Empty();
}

Update& CurrentUpdate() {
    if (Request().update == nullptr) ThrowWebApiException();
    return *Request().update;
}

}  // namespace NodeConf_CfgFile
}  // namespace WebApi
