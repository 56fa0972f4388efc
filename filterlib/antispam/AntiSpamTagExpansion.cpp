// The tag table and the expansion of rule texts that start with "/<inter ".

#include "filterlib/antispam/AntiSpamTagExpansion.h"

#include <cstring>

namespace {

// One replacement. A key starting with "inter " or "post " sets a text to be placed around later
// letters; other keys stand for text that goes out directly.
struct TagRow {
    const char* key;
    const char* text;
};

// First row whose key agrees with the tag over the tag's length wins, so
// the second rows of G, Q, S, T and W only serve longer tags.
const TagRow kTags[] = {
    {"A", R"~([gra\@\xc0\xc1\xc2\xc3\xc4\xc5\xc6\xe4\xe3\xe2\xe0\xe1\xe2\xe3\xe4\xe5\xe60o])~"},
    {"B", R"~([b8])~"},
    {"C", R"~([ck\xc7\xe7@])~"},
    {"D", R"~([d\xd0])~"},
    {"E", R"~([e3\xc8\xc9\xca\xcb\xe8\xe9\xea\xeb\xa4])~"},
    {"F", "f"},
    {"G", R"~([gk])~"},
    {"H", "h"},
    {"I", R"~([ilt|!1y?\xcc\xcd\xce\xcf\xec\xed\xee\xef])~"},
    {"J", "j"},
    {"K", "k"},
    {"L", R"~([il|!1\xa3])~"},
    {"M", R"~((m|rn))~"},
    {"N", R"~([n\xd1\xf1])~"},
    {"O", R"~([go0\xd2\xd3\xd4\xd5\xd6\xd8\xf0\xf2\xf3\xf4\xf5\xf6\xf8])~"},
    {"P", R"~([p\xfe])~"},
    {"Q", "q"},
    {"R", "r"},
    {"S", R"~([sz\xa6\xa7])~"},
    {"T", "t"},
    {"U", R"~([uv\xb5\xd9\xda\xdb\xdc\xfc\xfb\xfa\xf9\xfd])~"},
    {"V", R"~(([vu]|\\\/))~"},
    {"W", R"~([wv])~"},
    {"X", R"~(([x\xd7]|><))~"},
    {"Y", R"~([y\xff\xfd\xa5j])~"},
    {"Z", R"~([zs])~"},
    {"IMG", R"~((jpe?g|gif|png))~"},
    {"SP", R"~([\s\d_*\$\%(),.:;?!}{\[\]|\/?^\#~\xa1`'+-])~"},
    {"CUR", R"~([\$\xa5\xa3\xa4\xa2])~"},
    {"G", R"~([gk6])~"},
    {"Q", R"~([qg])~"},
    {"S", R"~([sz5\xa6\xa7])~"},
    {"T", R"~([t|])~"},
    {"U2", R"~([u\xb5\xd9\xda\xdb\xdc\xfc\xfb\xfa\xf9\xfd])~"},
    {"W", R"~(([wv]|vv))~"},
    {"inter SP", R"~([\s\d_*\$\%(),.:;?!}{\[\]|\/?^\#~\xa1`'+-])~"},
    {"inter W0", R"~(\w?)~"},
    {"inter W1", R"~(\W?)~"},
    {"inter W2", R"~(\W{0,2})~"},
    {"inter W3", R"~(\W{0,3})~"},
    {"inter SP2", R"~([\s\d_*\$\%(),.:;?!}{\[\]|\/?^\#~\xa1`'+-]?)~"},
    {"post P2", "{1,2}"},
    {"post P3", "{1,3}"},
};

// Compares over the tag's length alone, so a tag also finds a longer key that it begins: "<IM>"
// finds "IMG". Short keys must therefore stand before longer ones with the same start; if "inter
// SP2" came first, "<inter SP>" would get its optional class. A length of 0 would match the first
// row, so callers pass non-empty tags.
const TagRow* FindTag(const char* tag, size_t length) {
    for (const TagRow& row : kTags)
        if (std::strncmp(row.key, tag, length) == 0)
            return &row;
    return nullptr;
}

// A bounded output text.
struct Output {
    char* text;
    size_t used;
    bool overflow;

    void Add(const char* s, size_t n) {
        // A piece goes in whole or not at all, and one byte stays free for the terminator: with
        // 4090 used, 5 more characters fit and 6 do not. The flag stays set even if a shorter
        // piece fits afterwards.
        if (used + n >= kTagExpansionSize) {
            overflow = true;
            return;
        }
        std::memcpy(text + used, s, n);
        used += n;
        text[used] = '\0';
    }
    void Add(const char* s) { Add(s, std::strlen(s)); }
};

// The ")" that closes the group opened at open, or null.
const char* GroupEnd(const char* open) {
    // The first character is the opening bracket and brings depth to 1. In "(?!a(b)c)d" the depth
    // goes 1, 2, 1, 0, and the bracket before "d" is returned.
    int depth = 0;
    for (const char* p = open; *p != '\0'; ++p) {
        // An escaped character is stepped over, so "\(" and "\)" do not count. A backslash at the
        // very end is not, which keeps p from running past the terminator.
        if (*p == '\\' && p[1] != '\0') {
            ++p;
        } else if (*p == '(') {
            ++depth;
        } else if (*p == ')' && --depth == 0) {
            return p;
        }
    }
    return nullptr;
}

} // namespace

// Copies the rule text to main one character at a time and replaces tags on the way. On false,
// main may hold just the part that fitted, so the result has to be checked before the buffers are
// used.
bool ExpandRuleTags(const char* text, TagExpansion* out) {
    out->main[0] = '\0';
    out->negative[0] = '\0';
    out->hasNegative = false;
    Output main{out->main, 0, false};
    // Both texts stay in force until another tag of their kind replaces them. "/<inter W1><D><B>/"
    // gives "/", the class of D, "\W?", "[b8]" and "/".
    const char* inter = "";
    const char* post = "";
    const char* p = text;
    while (*p != '\0' && !main.overflow) {
        if (*p == '<') {
            const char* close = std::strchr(p + 1, '>');
            const TagRow* row = close != nullptr && close > p + 1 ? FindTag(p + 1, close - p - 1) : nullptr;
            // An unclosed, empty or unknown tag is plain text: the "<" is copied and scanning goes
            // on right behind it.
            if (row == nullptr) {
                main.Add(p, 1);
                ++p;
                continue;
            }
            if (std::strncmp(row->key, "inter ", 6) == 0) {
                inter = row->text;
            } else if (std::strncmp(row->key, "post ", 5) == 0) {
                post = row->text;
            } else {
                // Before the first letter there is nothing to separate, so the filler is left out
                // while main holds no more than the opening slash and an optional "\b".
                bool atStart = main.used == 0 || std::strcmp(main.text, "/") == 0 ||
                               std::strcmp(main.text, "/\\b") == 0;
                if (!atStart)
                    main.Add(inter);
                main.Add(row->text);
                main.Add(post);
            }
            p = close + 1;
            continue;
        }
        if (*p == '(' && p[1] == '?' && p[2] == '!') {
            const char* end = GroupEnd(p);
            // Without a closing bracket the group is treated as ordinary text.
            if (end == nullptr) {
                main.Add(p, 1);
                ++p;
                continue;
            }
            // The negative expression is what main holds so far, the group's content as it stands,
            // and the rest of the rule from the next slash. "/foo(?!bar)baz/i" gives "/foobar/i"
            // here, while main goes on to become "/foobaz/i".
            if (!out->hasNegative) {
                Output negative{out->negative, 0, false};
                negative.Add(main.text, main.used);
                negative.Add(p + 3, static_cast<size_t>(end - p - 3));
                const char* slash = std::strchr(p, '/');
                if (slash != nullptr)
                    negative.Add(slash);
                if (negative.overflow)
                    return false;
                out->hasNegative = true;
            }
            p = end + 1;
            continue;
        }
        main.Add(p, 1);
        ++p;
    }
    return !main.overflow;
}
