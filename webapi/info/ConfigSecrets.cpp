#include "webapi/info/ConfigSecrets.h"

#include <string.h>

#include "core/containers/CMyHashTable.h"
#include "core/errors/FX_Exceptions.h"
#include "webapi/model/CMValidators.h"

namespace ConfModel::detail {

namespace {

// A table of text keys; throws FX_NoMem when it cannot be set up.
void InitTextTable(CMyHashTable& table) {
    if (!table.Init(CMyHashTable::kMinBuckets, 1, ~u64(0), -1)) throw FX_NoMem();
}

bool IsMasked(const ConfigLineParts& parts) {
    const u64 n = strlen(kMaskedPassword);
    return parts.valueLength == n && memcmp(parts.value, kMaskedPassword, n) == 0;
}

// Follows the section path of a text line by line and names each secret
// value line by path, name and occurrence ("a/b/name#2", lower case).
class SecretKeys {
public:
    SecretKeys() { InitTextTable(m_seen); }

    // The key of the line when it is a secret value line; false otherwise.
    bool Next(const ConfigLineParts& parts, FString& key) {
        if (parts.kind == ConfigLineParts::kOpen) {
            m_lengths.AddTail(&m_pathLength, sizeof(m_pathLength));
            m_path.Append(parts.name, static_cast<u32>(parts.nameLength));
            m_path.AppendCString("/");
            m_pathLength = m_path.Length();
            return false;
        }
        if (parts.kind == ConfigLineParts::kClose) {
            if (m_lengths.tail != nullptr) {
                memcpy(&m_pathLength, m_lengths.tail->Text(), sizeof(m_pathLength));
                m_lengths.RemoveAt(m_lengths.tail);
                m_path.CutRight(m_path.Length() - m_pathLength);
            }
            return false;
        }
        if (parts.kind != ConfigLineParts::kValue || !IsSecretKeyName(parts.name, parts.nameLength)) return false;
        key.AssignFString(m_path);
        key.Append(parts.name, static_cast<u32>(parts.nameLength));
        key.MakeLower();
        // The occurrence tells repeated lines of one name apart.
        u32 occurrence = 0;
        if (const CMyHashTable::Entry* seen = m_seen.Find(key.CStr())) memcpy(&occurrence, seen->value, sizeof occurrence);
        const u32 count = occurrence + 1;
        if (m_seen.Set(key.CStr(), &count, sizeof count) == nullptr) throw FX_NoMem();
        key.AppendFormat("#%u", occurrence);
        return true;
    }

private:
    FString_G m_path;
    u32 m_pathLength = 0;
    CMyStringListT m_lengths;  // path lengths of the enclosing sections
    CMyHashTable m_seen;       // keys met so far, without occurrence: how often
};

}  // namespace

bool RestoreConfigSecrets(FString& out, const char* text, const char* end, const CMyStringListT& stored,
                          FString* orphan) {
    // The secret lines of the stored text by key (the line itself is
    // stored's): one look-up per masked line, however long the text.
    CMyHashTable lines;
    InitTextTable(lines);
    {
        SecretKeys walk;
        FString_G key;
        for (const CMyStringListT::Node* node = stored.head; node != nullptr; node = node->next) {
            const char* line = node->Text();
            if (walk.Next(SplitConfigLine(line, line + strlen(line)), key) &&
                lines.Set(key.CStr(), line, 0) == nullptr)
                throw FX_NoMem();
        }
    }
    FString_G result;
    bool replaced = false;
    SecretKeys walk;
    FString_G key;
    u32 number = 0;
    for (const char* line = text; line < end;) {
        ++number;
        const char* lf = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* next = lf != nullptr ? lf + 1 : end;
        const char* stop = lf != nullptr ? lf : end;
        if (stop > line && stop[-1] == '\r') --stop;
        const ConfigLineParts parts = SplitConfigLine(line, stop);
        const char* storedLine = nullptr;
        if (walk.Next(parts, key) && IsMasked(parts)) {
            if (const CMyHashTable::Entry* found = lines.Find(key.CStr())) {
                storedLine = static_cast<const char*>(found->value);
            } else if (orphan != nullptr && orphan->IsEmpty()) {
                // No secret at this place (a renamed section, a line moved
                // elsewhere): the mask itself would be stored as the value.
                const u32 occurrence = key.ReverseFindChar(key.Length() - 1, '#');
                key.CutRight(key.Length() - occurrence);
                orphan->Format("line %u (%s)", number, key.CStr());
            }
        }
        if (storedLine != nullptr) {
            result.AppendCString(storedLine);
            replaced = true;
        } else {
            result.Append(line, static_cast<u32>(stop - line));
        }
        result.AppendCString("\n");
        line = next;
    }
    if (!replaced) return false;
    out.SetCStr(result.CStr());
    return true;
}

}  // namespace ConfModel::detail
