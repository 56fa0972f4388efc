/*
 * Keeps an ordered list of search patterns in one syntax and finds the first one that fits a text.
 * The syntax value decides what the nodes hold, compiled expressions or, when it is 0, plain mask
 * strings, and Add, Match and RemoveAll branch on it to cast the node data. It must therefore be
 * settled while the list is empty, which GetSyntax ensures by leaving a filled list alone. Match
 * returns a pointer to text kept with an entry, so callers must use it before RemoveAll.
 */
#include "codecs/regex/CRegexList.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "codecs/regex/RegexPattern.h"
#include "codecs/regex/RegexSearch.h"
#include "core/containers/WildcardMatch.h"

namespace {

struct SyntaxName {
    const char* name;
    u32 value;
};

const SyntaxName kSyntaxNames[] = {
    {"awk", REGEX_SYNTAX_AWK},     {"gnu-awk", REGEX_SYNTAX_GNU_AWK},         {"posix-awk", REGEX_SYNTAX_POSIX_AWK},
    {"grep", REGEX_SYNTAX_GREP},   {"egrep", REGEX_SYNTAX_EGREP},             {"posix-egrep", REGEX_SYNTAX_POSIX_EGREP},
    {"dos", REGEX_SYNTAX_DOS},     {"perl", REGEX_SYNTAX_PERL},
};

}  // namespace

CRegexList::CRegexList(const char* syntaxName) {
    list.ownsData = false;
    SetSyntax(syntaxName);
}

i32 CRegexList::SetSyntax(const char* syntaxName) {
    syntax = static_cast<i32>(REGEX_SYNTAX_EGREP);
    if (syntaxName) {
        for (const SyntaxName& entry : kSyntaxNames) {
            if (strcasecmp(syntaxName, entry.name) == 0) {
                syntax = static_cast<i32>(entry.value);
                break;
            }
        }
    }
    return syntax;
}

i32 CRegexList::GetSyntax(const char* syntaxName) {
    if (list.count > 0)
        return syntax;
    return SetSyntax(syntaxName);
}

int CRegexList::Add(const char* pattern, i32 length, u32 flags) {
    if (!pattern)
        return 0;
    size_t len = length < 0 ? strlen(pattern) : static_cast<size_t>(length);
    void* entry = nullptr;
    if (syntax != 0) {
        RegexPattern* re = static_cast<RegexPattern*>(malloc(sizeof(RegexPattern)));
        if (!re)
            return 0;
        RegexInit(re);
        // Match returns re->text, so the text is kept whatever flags the caller passes.
        if (RegexCompile(re, pattern, static_cast<i64>(len), static_cast<u32>(syntax),
                         flags | REGEX_COMPILE_KEEP_TEXT) != 0) {
            // RegexFree releases what the record holds and free the record itself, so a failed
            // compile needs both, in this order.
            RegexFree(re);
            free(re);
            return 0;
        }
        entry = re;
    } else {
        // The pattern may come without a terminator, so one is added: "*.txt" with length 5 takes
        // 6 bytes.
        char* copy = static_cast<char*>(malloc(len + 1));
        if (!copy)
            return 0;
        memcpy(copy, pattern, len);
        copy[len] = 0;
        entry = copy;
    }
    // Until the list has taken the entry it still belongs to Add, which must release it by kind.
    if (!list.AddTail(entry)) {
        if (syntax != 0) {
            RegexFree(static_cast<RegexPattern*>(entry));
        }
        free(entry);
        return 0;
    }
    return 1;
}

const char* CRegexList::Match(const char* text, i32 length) const {
    if (!text || list.count == 0)
        return nullptr;
    size_t len = length < 0 ? strlen(text) : static_cast<size_t>(length);
    const char* result = nullptr;
    if (syntax != 0) {
        // Searching only: patterns keep no registers, and one scratch
        // record serves every pattern of this call.
        if (len > 0x7FFFFFFF)
            return nullptr;
        // The check above makes this narrowing exact even when the length came from strlen.
        int n = static_cast<int>(len);
        RegexScratch scratch{};
        for (CMyList::Node* node = list.head; node && !result; node = node->next) {
            const RegexPattern* re = static_cast<const RegexPattern*>(node->data);
            // A match at the very start of the text gives 0, so only negative results count as no
            // match.
            if (RegexSearch(re, &scratch, text, n, 0, n, nullptr) >= 0)
                result = re->text;
        }
        RegexScratchFree(&scratch);
        return result;
    }
    // Wildcard masks need a terminated text; copy only when the caller
    // gave a length.
    char* copy = nullptr;
    const char* subject = text;
    if (length >= 0) {
        copy = static_cast<char*>(malloc(len + 1));
        if (!copy)
            return nullptr;
        memcpy(copy, text, len);
        copy[len] = 0;
        subject = copy;
    }
    for (CMyList::Node* node = list.head; node && !result; node = node->next) {
        const char* mask = static_cast<const char*>(node->data);
        if (WildcardMatchNoCase(mask, subject))
            result = mask;
    }
    free(copy);
    return result;
}

void CRegexList::RemoveAll() {
    // The nodes are the only way to reach the entries, so the data goes first and the nodes after.
    for (CMyList::Node* node = list.head; node; node = node->next) {
        if (syntax != 0)
            RegexFree(static_cast<RegexPattern*>(node->data));
        free(node->data);
    }
    list.RemoveAll();
}
