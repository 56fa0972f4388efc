#include "webapi/server/ConfigTextDiff.h"

#include <string.h>
#include <strings.h>

namespace WebApi {

namespace {

// A section entry's marker in place of a value: no value line carries it.
const char kSectionMark[] = "\x01section";

// One setting a line: "<path>\t<value>", the path being the section path and
// the key joined by "/", a section standing for itself with kSectionMark.
bool FlattenSettings(const CMyStringListT& lines, CMyStringListT& settings) {
    settings.RemoveAll();
    FString_G path;      // the open sections, "A/B"
    FString_G setting;
    for (const CMyStringListT::Node* node = lines.head; node != nullptr; node = node->next) {
        const char* text = node->Text();
        text += strspn(text, " \t");
        if (*text == 0 || *text == '#') continue;
        if (text[0] == '<' && text[1] == '/') {
            const u32 slash = path.IsEmpty() ? FString::kNotFound : path.ReverseFindChar(path.Length() - 1, '/');
            path.CutRight(slash == FString::kNotFound ? path.Length() : path.Length() - slash);
            continue;
        }
        if (text[0] == '<') {
            if (!path.IsEmpty()) path.AppendChar('/');
            path.AppendBytes(reinterpret_cast<const u8*>(text + 1), static_cast<u32>(strcspn(text + 1, ">")));
            setting.Format("%s\t%s", path.CStr(), kSectionMark);
            if (settings.AddTail(setting.CStr(), setting.Length()) == nullptr) return false;
            continue;
        }
        // A key in double quotes may hold blanks.
        const char* keyStart = text;
        size_t keyLength;
        const char* value;
        if (*text == '"' && strchr(text + 1, '"') != nullptr) {
            keyStart = text + 1;
            keyLength = static_cast<size_t>(strchr(keyStart, '"') - keyStart);
            value = keyStart + keyLength + 1;
        } else {
            keyLength = strcspn(text, " \t");
            value = text + keyLength;
        }
        value += strspn(value, " \t");
        size_t valueLength = strlen(value);
        while (valueLength > 0 && (value[valueLength - 1] == ' ' || value[valueLength - 1] == '\t')) --valueLength;
        setting.Format("%s%s%.*s\t%.*s", path.CStr(), path.IsEmpty() ? "" : "/", static_cast<int>(keyLength),
                       keyStart, static_cast<int>(valueLength), value);
        if (settings.AddTail(setting.CStr(), setting.Length()) == nullptr) return false;
    }
    return true;
}

// Compares the paths (up to the tab) without regard to case.
int ComparePaths(const char* a, const char* b) {
    const size_t lengthA = strcspn(a, "\t");
    const size_t lengthB = strcspn(b, "\t");
    const int order = strncasecmp(a, b, lengthA < lengthB ? lengthA : lengthB);
    if (order != 0) return order;
    return lengthA < lengthB ? -1 : lengthA > lengthB ? 1 : 0;
}

int CompareSettings(void*, const char* a, const char* b) {
    const int order = ComparePaths(a, b);
    return order != 0 ? order : strcmp(a, b);
}

const char* ValueOf(const char* setting) {
    const char* tab = strchr(setting, '\t');
    return tab != nullptr ? tab + 1 : "";
}

void Name(FString& text, u32& named, u32 maxNamed, const char* setting, const char* what) {
    if (named >= maxNamed) return;
    if (!text.IsEmpty()) text.AppendCString("; ");
    text.AppendFormat("%.*s %s", static_cast<int>(strcspn(setting, "\t")), setting, what);
    ++named;
}

// The next section line ("<NAME>" or "</NAME>", blanks before it dropped)
// from node on, and its number; null at the end.
const CMyStringListT::Node* NextSectionLine(const CMyStringListT::Node* node, u32& number, const char** text) {
    for (; node != nullptr; node = node->next) {
        ++number;
        const char* line = node->Text();
        line += strspn(line, " \t");
        if (line[0] != '<') continue;
        *text = line;
        return node;
    }
    return nullptr;
}

// A section line that differs where the settings read the same (a closing
// line misspelt: the loader then reads the rest otherwise), e.g.
// "line 12 is now </SERVICE> (was </SERVICES>)". False when the section
// lines are the same.
bool DescribeSectionLineChange(const CMyStringListT& before, const CMyStringListT& after, FString& text) {
    u32 oldNumber = 0, newNumber = 0;
    const char* oldLine = nullptr;
    const char* newLine = nullptr;
    const CMyStringListT::Node* a = NextSectionLine(before.head, oldNumber, &oldLine);
    const CMyStringListT::Node* b = NextSectionLine(after.head, newNumber, &newLine);
    while (a != nullptr && b != nullptr && strcasecmp(oldLine, newLine) == 0) {
        a = NextSectionLine(a->next, oldNumber, &oldLine);
        b = NextSectionLine(b->next, newNumber, &newLine);
    }
    if (a == nullptr && b == nullptr) return false;
    if (b == nullptr) text.Format("section line %s of line %u removed", oldLine, oldNumber);
    else if (a == nullptr) text.Format("line %u is now %s", newNumber, newLine);
    else text.Format("line %u is now %s (was %s)", newNumber, newLine, oldLine);
    return true;
}

}  // namespace

bool SameLines(const CMyStringListT& a, const CMyStringListT& b) {
    if (a.count != b.count) return false;
    for (const CMyStringListT::Node *x = a.head, *y = b.head; x != nullptr && y != nullptr; x = x->next, y = y->next)
        if (strcmp(x->Text(), y->Text()) != 0) return false;
    return true;
}

u32 DescribeConfigChanges(const CMyStringListT& before, const CMyStringListT& after, FString& text, u32 maxNamed) {
    text.Empty();
    CMyStringListT old, now;
    if (!FlattenSettings(before, old) || !FlattenSettings(after, now) || old.Sort(CompareSettings, nullptr) < 0 ||
        now.Sort(CompareSettings, nullptr) < 0) {
        text.AssignCStr("settings that could not be compared (out of memory)");
        return 1;
    }
    u32 differing = 0, named = 0;
    const CMyStringListT::Node* a = old.head;
    const CMyStringListT::Node* b = now.head;
    while (a != nullptr || b != nullptr) {
        const int order = a == nullptr ? 1 : b == nullptr ? -1 : ComparePaths(a->Text(), b->Text());
        if (order < 0) {
            Name(text, named, maxNamed, a->Text(), "removed");
            a = a->next;
        } else if (order > 0) {
            Name(text, named, maxNamed, b->Text(), "added");
            b = b->next;
        } else {
            const char* setting = b->Text();
            const bool same = strcmp(ValueOf(a->Text()), ValueOf(setting)) == 0;
            a = a->next;
            b = b->next;
            if (same) continue;
            Name(text, named, maxNamed, setting, "changed");
        }
        ++differing;
    }
    if (differing > named) text.AppendFormat(" and %u more", differing - named);
    if (differing == 0 && DescribeSectionLineChange(before, after, text)) return 1;
    return differing;
}

}  // namespace WebApi
