#include "service/config/CConfigKeyPaths.h"

#include <string.h>

#include "streams/config/CfgText.h"

CConfigKeyPaths::CConfigKeyPaths() {
    // Without regard to case, as the loader's tree compares names.
    m_ready = m_keys.Init(CMyHashTable::kMinBuckets, 0, ~u64(0), -1);
}

void CConfigKeyPaths::SplitValueLine(char* text, char** key, char** value) {
    char* q;
    if (*text == '"') {
        *key = text + 1;
        q = strchr(text + 1, '"');
        if (q == nullptr) {
            *value = text + strlen(text);
            return;
        }
        *q++ = 0;
    } else {
        *key = text;
        q = text;
        while (*q != 0 && !CfgIsBlank(*q)) q++;
        if (*q != 0) *q++ = 0;
    }
    while (CfgIsBlank(*q)) q++;
    *value = q;
}

bool CConfigKeyPaths::OpenSection(const char* name, u32 length, u32 line) {
    if (m_depth >= CCfgTree::kMaxDepth) return false;
    // A section opened again keeps its first line; a name that is a key's
    // already fails the loader, which the caller learns from the loader.
    if (m_ready) {
        PlaceOf(name, length);
        const Place place = {line, 1};
        if (m_keys.Find(m_place.CStr()) == nullptr) m_keys.Set(m_place.CStr(), &place, sizeof place);
    }
    m_names[m_depth].Assign(name, length);
    m_names[m_depth].CStr();
    m_lines[m_depth] = line;
    m_depth++;
    return true;
}

bool CConfigKeyPaths::CloseSection() {
    if (m_depth == 0) return false;
    m_depth--;
    return true;
}

void CConfigKeyPaths::PlaceOf(const char* name, u32 length) {
    // Joined with line feeds, which no name holds: a key may hold "/" (a URL
    // of a list), and the key "A/b" of one section is not the key b of its
    // sub-section A.
    m_place.Empty();
    for (u32 i = 0; i < m_depth; i++) {
        m_place.Append(m_names[i].Data(), m_names[i].Length());
        m_place.AppendChar('\n');
    }
    m_place.Append(name, length);
}

CConfigKeyPaths::Status CConfigKeyPaths::NoteKey(const char* key, u32 line, u32* firstLine) {
    if (!m_ready) return kNoMemory;
    PlaceOf(key, static_cast<u32>(strlen(key)));
    if (const CMyHashTable::Entry* first = m_keys.Find(m_place.CStr())) {
        Place place;
        memcpy(&place, first->value, sizeof place);
        *firstLine = place.line;
        return place.section != 0 ? kNamesSection : kSetAgain;
    }
    const Place place = {line, 0};
    return m_keys.Set(m_place.CStr(), &place, sizeof place) != nullptr ? kFirst : kNoMemory;
}

void CConfigKeyPaths::KeyPath(const char* key, FString& path) const {
    path.Empty();
    for (u32 i = 0; i < m_depth; i++) {
        path.Append(m_names[i].Data(), m_names[i].Length());
        path.AppendChar('/');
    }
    path.AppendCString(key);
}
