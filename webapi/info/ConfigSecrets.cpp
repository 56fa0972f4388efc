#include "webapi/info/ConfigSecrets.h"

#include <string.h>

#include "webapi/model/CMValidators.h"

namespace ConfModel::detail {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The parts of one configuration line.
struct LineParts {
    enum Kind { kOther, kOpen, kClose, kValue } kind = kOther;
    const char* name = nullptr;  // section or value name
    u64 nameLength = 0;
    const char* value = nullptr;  // value lines: the value, blanks skipped
    u64 valueLength = 0;          // trailing blanks not counted
};

LineParts SplitLine(const char* line, const char* end) {
    LineParts parts;
    const char* p = line;
    while (p < end && IsBlank(*p)) ++p;
    if (p == end || *p == '#' || *p == ';') return parts;
    if (*p == '<') {
        const bool close = p + 1 < end && p[1] == '/';
        const char* name = p + (close ? 2 : 1);
        const char* stop = static_cast<const char*>(memchr(name, '>', static_cast<size_t>(end - name)));
        if (stop == nullptr) return parts;
        parts.kind = close ? LineParts::kClose : LineParts::kOpen;
        parts.name = name;
        parts.nameLength = static_cast<u64>(stop - name);
        return parts;
    }
    parts.kind = LineParts::kValue;
    parts.name = p;
    while (p < end && !IsBlank(*p)) ++p;
    parts.nameLength = static_cast<u64>(p - parts.name);
    while (p < end && IsBlank(*p)) ++p;
    const char* valueEnd = end;
    while (valueEnd > p && IsBlank(valueEnd[-1])) --valueEnd;
    parts.value = p;
    parts.valueLength = static_cast<u64>(valueEnd - p);
    return parts;
}

bool IsMasked(const LineParts& parts) {
    const u64 n = strlen(kMaskedPassword);
    return parts.valueLength == n && memcmp(parts.value, kMaskedPassword, n) == 0;
}

// Follows the section path of a text line by line and names each secret
// value line by path, name and occurrence ("a/b/name#2", lower case).
class SecretKeys {
public:
    // The key of the line when it is a secret value line; false otherwise.
    bool Next(const LineParts& parts, FString& key) {
        if (parts.kind == LineParts::kOpen) {
            m_lengths.AddTail(&m_pathLength, sizeof(m_pathLength));
            m_path.Append(parts.name, static_cast<u32>(parts.nameLength));
            m_path.AppendCString("/");
            m_pathLength = m_path.Length();
            return false;
        }
        if (parts.kind == LineParts::kClose) {
            if (m_lengths.tail != nullptr) {
                memcpy(&m_pathLength, m_lengths.tail->Text(), sizeof(m_pathLength));
                m_lengths.RemoveAt(m_lengths.tail);
                m_path.CutRight(m_path.Length() - m_pathLength);
            }
            return false;
        }
        if (parts.kind != LineParts::kValue || !IsSecretKeyName(parts.name, parts.nameLength)) return false;
        key.AssignFString(m_path);
        key.Append(parts.name, static_cast<u32>(parts.nameLength));
        key.MakeLower();
        // The occurrence tells repeated lines of one name apart.
        u32 occurrence = 0;
        for (const CMyStringListT::Node* node = m_seen.head; node != nullptr; node = node->next)
            if (strcmp(node->Text(), key.CStr()) == 0) ++occurrence;
        m_seen.AddTail(key.CStr());
        key.AppendFormat("#%u", occurrence);
        return true;
    }

private:
    FString_G m_path;
    u32 m_pathLength = 0;
    CMyStringListT m_lengths;  // path lengths of the enclosing sections
    CMyStringListT m_seen;     // keys met so far, without occurrence
};

}  // namespace

void RedactConfigLine(FString& out, const char* line) {
    const char* end = line + strlen(line);
    const LineParts parts = SplitLine(line, end);
    out.SetCStr(line);
    if (parts.kind != LineParts::kValue || parts.valueLength == 0 || !IsSecretKeyName(parts.name, parts.nameLength))
        return;
    out.CutRight(out.Length() - static_cast<u32>(parts.value - line));
    out.AppendCString(kMaskedPassword);
}

bool RestoreConfigSecrets(FString& out, const char* text, const char* end, const CMyStringListT& stored) {
    // The secret lines of the stored text, as "key" followed by the line.
    CMyStringListT keys;
    CMyStringListT lines;
    {
        SecretKeys walk;
        FString_G key;
        for (const CMyStringListT::Node* node = stored.head; node != nullptr; node = node->next) {
            const char* line = node->Text();
            if (walk.Next(SplitLine(line, line + strlen(line)), key)) {
                keys.AddTail(key.CStr());
                lines.AddTail(line);
            }
        }
    }
    FString_G result;
    bool replaced = false;
    SecretKeys walk;
    FString_G key;
    for (const char* line = text; line < end;) {
        const char* lf = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* next = lf != nullptr ? lf + 1 : end;
        const char* stop = lf != nullptr ? lf : end;
        if (stop > line && stop[-1] == '\r') --stop;
        const LineParts parts = SplitLine(line, stop);
        const char* storedLine = nullptr;
        if (walk.Next(parts, key) && IsMasked(parts)) {
            const CMyStringListT::Node* k = keys.head;
            const CMyStringListT::Node* l = lines.head;
            for (; k != nullptr; k = k->next, l = l->next)
                if (strcmp(k->Text(), key.CStr()) == 0) {
                    storedLine = l->Text();
                    break;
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
