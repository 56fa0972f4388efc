/*
 * Exercises CCfgTree, a tree of named text values and nested sections whose names ignore case.
 * Most tests load a text with LoadCfg or build the tree with SetValue, then read it back by name,
 * path, pattern or cursor. The round-trip tests save the tree with SaveCfg, load the result into a
 * second tree and expect CfgDifference to return an empty string. Limits on line length and
 * nesting apply to loading and setting alike, so that what a tree accepts can be written and read
 * again. The warning handler is shared by all trees and has to be reset by the test that sets it.
 */
#include "streams/config/CCfgTree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/containers/CMyHashTable.h"
#include "core/containers/CMyStringListT.h"
#include "streams/CfgTreeSupport.h"

namespace {

// Collects either values or sections, never both: false for subTrees gives the values, true the
// sections. The names are sorted so that the expected lists do not depend on the order in which
// the tree stores them.
std::vector<std::string> Names(const CCfgTree& t, const char* pattern, bool subTrees) {
    CMyStringListT list;
    t.CollectNames(pattern, &list, subTrees);
    std::vector<std::string> out;
    for (auto* n = list.head; n; n = n->next)
        out.push_back(n->Text());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(CCfgTree, SectionOpenedTwiceMergesAndFirstDefinitionWins) {
    CCfgTree t;
    // The second section "a" continues the first one "A". Its x comes too late and is dropped,
    // while y is new and gets added. The same rule keeps port at 8080.
    ASSERT_TRUE(LoadCfg(&t, "<A>\nx 1\n</A>\n<a>\nx 2\ny 3\n</a>\nport 8080\nPORT 9090\n"));
    CCfgTree* a = t.GetSubTree("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, t.GetSubTree("A"));
    EXPECT_STREQ(a->GetString("X", nullptr), "1");
    EXPECT_STREQ(a->GetString("y", nullptr), "3");
    // Counts only direct entries, values and sections together: here port and A. The values x and
    // y belong to A.
    EXPECT_EQ(t.GetCount(), 2u);
    EXPECT_STREQ(t.GetString("Port", nullptr), "8080");
    // Names keep their first spelling.
    EXPECT_EQ(Names(t, "*", false), std::vector<std::string>{"port"});
    EXPECT_EQ(Names(t, "*", true), std::vector<std::string>{"A"});
}

TEST(CCfgTree, LineForms) {
    struct Case {
        const char* line;
        const char* key;
        const char* value;
    };
    // Blanks around key and value are dropped, those inside the value stay. A "#" counts as a
    // comment only at the start of a line, and a quote only at the start of a key. A closing quote
    // ends the key even without a blank behind it, and an unclosed one takes the whole rest of the
    // line.
    const Case cases[] = {
        {"\"my key\"   some value  ", "my key", "some value"},
        {"\"open key", "open key", ""},
        {"\"q\"v", "q", "v"},
        {"members", "members", ""},
        {"  \tkey\t  a  b \"c\" # d  ", "key", "a  b \"c\" # d"},
        {"000 192.168.0.5", "000", "192.168.0.5"},
        {"a\"b c", "a\"b", "c"},
        {"\r\n", nullptr, nullptr},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case& c = cases[i];
        CCfgTree t;
        // The two lines in front must add no entry, so a count of 1 comes from the tested line
        // alone. This includes the #include line, which is read as a comment.
        ASSERT_TRUE(LoadCfg(&t, std::string("# comment\n#include other.cfg\n") + c.line + "\n")) << "case " << i;
        // A null key marks a line that must produce no entry at all.
        if (c.key == nullptr) {
            EXPECT_EQ(t.GetCount(), 0u) << "case " << i;
            continue;
        }
        EXPECT_EQ(t.GetCount(), 1u) << "case " << i;
        EXPECT_STREQ(t.GetString(c.key, nullptr), c.value) << "case " << i;
    }
}

TEST(CCfgTree, ListEntriesAreReadByNumber) {
    CCfgTree t;
    ASSERT_TRUE(LoadCfg(&t, "<access>\n\t000 192.168.0.5\n\t001 10.0.0.0/8 allow\n</access>\n"));
    std::vector<std::string> got;
    // The numbers must have no gap, since the first one missing ends the list. Here access/000 and
    // access/001 are found and access/002 returns the null default.
    for (int i = 0;; i++) {
        const char* v = t.GetPathStringF(nullptr, "access/%03d", i);
        if (v == nullptr) break;
        got.push_back(v);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"192.168.0.5", "10.0.0.0/8 allow"}));
}

TEST(CCfgTree, LoadErrorsKeepWhatWasReadAndTellTheLine) {
    struct Case {
        std::string text;
        u32 line;
        u32 sectionLine;      // the innermost section open at the error
        std::string section;
    };
    const Case cases[] = {
        {"a 1\n<a>\nb 2\n</a>\n", 2, 0, ""},            // section named like a value
        {"a 1\n\n<broken\nb 2\n", 3, 0, ""},            // no ">"
        {"a 1\n" + std::string(9000, 'k') + "\nb 2\n", 2, 0, ""},  // too long: never split
        {"a 1\n<s>\n\tx " + std::string(8192, 'v') + "\n</s>\n", 3, 2, "s"},
        // A closing line forgotten: the next section is read inside.
        {"a 1\n<svc>\nsmtp yes\n<t>\n</t>\n<smtp>\n</smtp>\n", 6, 2, "svc"},
        {"a 1\n<" + std::string(100, 'n') + ">\n<x\n", 3, 2, std::string(63, 'n')},  // the name cut
        // Closing lines that close nothing or another section: the lines
        // after them would land elsewhere than written.
        {"a 1\n</x>\nb 2\n", 2, 0, ""},
        {"a 1\n<s>\n</s>\n</s>\nb 2\n", 4, 0, ""},
        {"a 1\n<s>\nx 1\n</t>\nb 2\n", 4, 2, "s"},
        {"a 1\n<s>\n<t>\n</s>\n</t>\nb 2\n", 4, 3, "t"},
        {"a 1\n<s>\n</s\nb 2\n", 3, 2, "s"},  // no ">"
        {"a 1\n<s>\n</>\nb 2\n", 3, 2, "s"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        CCfgTree t;
        CCfgLoadError err{};
        EXPECT_FALSE(LoadCfg(&t, cases[i].text, &err)) << "case " << i;
        EXPECT_EQ(err.line, cases[i].line) << "case " << i;
        EXPECT_EQ(err.sectionLine, cases[i].sectionLine) << "case " << i;
        EXPECT_EQ(err.section, cases[i].section) << "case " << i;
        EXPECT_NE(err.reason, nullptr) << "case " << i;
        EXPECT_STREQ(t.GetString("a", nullptr), "1") << "case " << i;
        EXPECT_EQ(t.GetString("b", nullptr), nullptr) << "case " << i;
    }
    // The longest line that fits loads whole.
    CCfgTree t;
    // The key and the blank take 2 characters, so the whole line is exactly kMaxLineLength long.
    // The line end does not count towards the limit.
    std::string longest = "k " + std::string(CCfgTree::kMaxLineLength - 2, 'v');
    ASSERT_TRUE(LoadCfg(&t, longest + "\n"));
    EXPECT_EQ(strlen(t.GetString("k", "")), CCfgTree::kMaxLineLength - 2);
}

TEST(CCfgTree, ByteOrderMarkIsReadOnlyInFrontOfTheText) {
    CCfgTree t;
    // If the three bytes were kept, the first line would not begin with "<" and </s> would then
    // have no section to close.
    ASSERT_TRUE(LoadCfg(&t, "\xEF\xBB\xBF<s>\nx 1\n</s>\n"));
    EXPECT_STREQ(t.GetPathStringF(nullptr, "s/x"), "1");
    EXPECT_EQ(t.GetCount(), 1u);
    // Elsewhere the bytes are not skipped: the line's key is not "b".
    CCfgTree u;
    // The literal is split in front of "b" because b is a hexadecimal digit, which the escape \xBF
    // would otherwise take in.
    ASSERT_TRUE(LoadCfg(&u, "a 1\n\xEF\xBB\xBF" "b 2\n"));
    EXPECT_STREQ(u.GetString("a", nullptr), "1");
    EXPECT_EQ(u.GetString("b", nullptr), nullptr);
}

TEST(CCfgTree, UnclosedSectionLoadsAndClosingLinesNameTheirSection) {
    CCfgTree t;
    // The end of the text closes whatever is still open, so a missing closing line at the very end
    // is no error.
    ASSERT_TRUE(LoadCfg(&t, "<s>\nx 1\n"));
    EXPECT_STREQ(t.GetPathStringF(nullptr, "s/x"), "1");
    // The name in any case, blanks around it, text after ">" ignored; an
    // empty name closes only the section of the empty name.
    CCfgTree u;
    // Finding b at the top level proves that each closing line, the one for the empty name
    // included, closed exactly one section.
    ASSERT_TRUE(LoadCfg(&u, "<Svc>\n<in>\nx 1\n</ IN > done\n</SVC>\n<>\ny 2\n</>\nb 3\n"));
    EXPECT_STREQ(u.GetPathStringF(nullptr, "svc/in/x"), "1");
    EXPECT_STREQ(u.GetString("b", nullptr), "3");
    // The stray and the mismatched closing line are told apart.
    const struct {
        const char* text;
        const char* reason;
        const char* words;
    } refused[] = {{"a 1\n</x >\n", CCfgTree::kStrayClosingReason, "line 2: closing line </x> without an open section"},
                   {"<s>\nk v\n</t>\n", CCfgTree::kOtherClosingReason,
                    "line 3: closing line </t> does not close section <s> of line 1"}};
    for (const auto& r : refused) {
        CCfgTree v;
        CCfgLoadError err{};
        EXPECT_FALSE(LoadCfg(&v, r.text, &err)) << r.text;
        // Compares pointers, not text: the loader must hand out the constant itself, so that
        // callers can tell the two errors apart without comparing strings.
        EXPECT_EQ(err.reason, r.reason) << r.text;
        FString words;
        AppendCfgLoadError(err, words);
        EXPECT_STREQ(words.CStr(), r.words);
    }
}

// A name that begins with the bytes of a byte-order mark, written first in
// the text, must not lose them when read back.
TEST(CCfgTree, NameThatBeginsWithByteOrderMarkReadsBack) {
    // A blank or a quote in front keeps the mark from being the first bytes of the text, so it
    // becomes part of the name.
    for (const char* text : {" \xEF\xBB\xBF\xE6" "1\n\n", "\"\xEF\xBB\xBFk\" v\n"}) {
        CCfgTree t;
        ASSERT_TRUE(LoadCfg(&t, text));
        ASSERT_EQ(t.GetCount(), 1u);
        bool ok = false;
        const std::string saved = SaveCfg(t, &ok);
        EXPECT_TRUE(ok);
        // Written without quotes, the saved text would begin with the three bytes, and the next
        // load would skip them as a mark and shorten the name.
        EXPECT_EQ(saved[0], '"') << saved;
        CCfgTree back;
        ASSERT_TRUE(LoadCfg(&back, saved));
        EXPECT_EQ(CfgDifference(t, back), "") << saved;
    }
}

TEST(CCfgTree, NestingDepthLimit) {
    // Builds sections s0 to s(depth-1), one inside the other, with a single value in the innermost
    // one. Each opening line stands on its own, so section number n is opened on line n + 1.
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; i++)
            text += "<s" + std::to_string(i) + ">\n";
        text += "leaf 1\n";
        for (int i = depth - 1; i >= 0; i--)
            text += "</s" + std::to_string(i) + ">\n";
        return text;
    };
    CCfgTree ok;
    ASSERT_TRUE(LoadCfg(&ok, nested(32)));
    std::string path;
    for (int i = 0; i < 32; i++)
        path += "s" + std::to_string(i) + "/";
    // The path already ends in a slash, so the format adds "leaf" without another one.
    EXPECT_STREQ(ok.GetPathStringF(nullptr, "%sleaf", path.c_str()), "1");
    bool saved = false;
    std::string text = SaveCfg(ok, &saved);
    EXPECT_TRUE(saved);
    CCfgTree back;
    ASSERT_TRUE(LoadCfg(&back, text));
    EXPECT_EQ(CfgDifference(ok, back), "");

    CCfgTree deep;
    CCfgLoadError err{};
    EXPECT_FALSE(LoadCfg(&deep, nested(33), &err));
    EXPECT_EQ(err.line, 33u);
    EXPECT_EQ(err.sectionLine, 32u);
    EXPECT_STREQ(err.section, "s31");
}

TEST(CCfgTree, GetIntForms) {
    struct Case {
        const char* value;
        u32 want;
    };
    // Digits are read up to the first other character, and the base is 16 only after 0x; a leading
    // zero does not mean octal, so "017" is 17. A negative number wraps around, -5 to 4294967291.
    // Text without a number gives 0, not the default, which applies only to a missing name.
    const Case cases[] = {
        {"0x1F", 31}, {"0X1F", 31}, {"0xffffffff", 0xffffffffu}, {"42abc", 42}, {"+7", 7},
        {"-5", static_cast<u32>(-5)}, {"abc", 0}, {"", 0}, {"017", 17},
    };
    for (const Case& c : cases) {
        CCfgTree t;
        ASSERT_TRUE(t.SetValue("n", c.value, false)) << c.value;
        EXPECT_EQ(t.GetInt("n", 777), c.want) << "value \"" << c.value << "\"";
    }
    CCfgTree t;
    EXPECT_EQ(t.GetInt("missing", 777), 777u);
}

namespace {
// Records what the handler receives. Collect is static so that it fits a plain function pointer,
// and it finds its object through the context pointer.
struct Warnings {
    std::vector<std::string> texts;
    static void Collect(void* ctx, const char* name, const char* text) {
        static_cast<Warnings*>(ctx)->texts.push_back(std::string(name) + ": " + text);
    }
};
} // namespace

TEST(CCfgTree, GetBoolKnownWordsAndWarningForOthers) {
    struct Case {
        const char* value;
        bool def;
        bool want;
        bool warns;
    };
    // The known words are tested with the opposite default, so the result can only come from the
    // word. An unknown or empty value returns the default, whichever it is, and warns once.
    const Case cases[] = {
        {"No", true, false, false},   {"0", true, false, false},   {"false", true, false, false},
        {"OFF", true, false, false},  {"yes", false, true, false}, {"TRUE", false, true, false},
        {"on", false, true, false},   {"1", false, true, false},   {"maybe", true, true, true},
        {"maybe", false, false, true}, {"", true, true, true},     {"nope", false, false, true},
    };
    Warnings w;
    CCfgTree::SetWarningHandler(&Warnings::Collect, &w);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case& c = cases[i];
        CCfgTree t;
        ASSERT_TRUE(t.SetValue("flag", c.value, false));
        w.texts.clear();
        EXPECT_EQ(t.GetBool("flag", c.def), c.want) << "case " << i;
        EXPECT_EQ(w.texts.size(), c.warns ? 1u : 0u) << "case " << i;
        if (c.warns && !w.texts.empty()) {
            EXPECT_NE(w.texts[0].find("flag"), std::string::npos);
        }
    }
    CCfgTree t;
    w.texts.clear();
    // A name that does not exist is normal: it gives the default without a warning.
    EXPECT_TRUE(t.GetBool("missing", true));
    EXPECT_TRUE(w.texts.empty());
    // The handler holds a pointer to the local w. Left in place, it would write to a destroyed
    // object when a later test triggers a warning.
    CCfgTree::SetWarningHandler(nullptr, nullptr);
}

TEST(CCfgTree, ChoiceAndSizes) {
    CCfgTree t;
    ASSERT_TRUE(LoadCfg(&t, "mode Strict\nsize 10M\nplain 5\nneg -2k\nbytes 7b\n"));
    // The result is the position of the matching word counted from 0, with case ignored. The null
    // pointer ends the list of words and must not be left out.
    EXPECT_EQ(t.GetChoice("mode", -1, "off", "normal", "strict", nullptr), 2);
    EXPECT_EQ(t.GetChoice("mode", -1, "off", nullptr), -1);
    EXPECT_EQ(t.GetChoice("missing", 9, "strict", nullptr), 9);
    // A suffix sets the factor: b is 1, k is 1024 and M is 1048576. The last argument is the
    // factor for numbers without a suffix and for the default, so a missing size with default 3
    // and factor 1048576 gives 3145728.
    EXPECT_EQ(t.GetSizeValue("size", 0, 1024), 10 * 1048576);
    EXPECT_EQ(t.GetSizeValue("plain", 0, 1024), 5 * 1024);
    EXPECT_EQ(t.GetSizeValue("neg", 0, 1), -2048);
    EXPECT_EQ(t.GetSizeValue("bytes", 0, 1024), 7);
    EXPECT_EQ(t.GetSizeValue("missing", 3, 1048576), 3 * 1048576);
}

TEST(CCfgTree, SetValuePathsAndDeletion) {
    CCfgTree t;
    // Creates the sections a and a/b on the way. The last argument allows an existing value to be
    // replaced; with false the call returns false and the old value stays.
    EXPECT_TRUE(t.SetValue("a/b/c", "1", false));
    ASSERT_NE(t.GetSubTree("a/b"), nullptr);
    EXPECT_FALSE(t.SetValue("a/b/c", "2", false));
    EXPECT_STREQ(t.GetPathStringF(nullptr, "a/b/c"), "1");
    EXPECT_TRUE(t.SetValue("a\\b\\c", "2", true));
    EXPECT_STREQ(t.GetPathStringF(nullptr, "A/B/C"), "2");
    EXPECT_FALSE(t.SetValue("a/b", "x", true));     // a sub-tree is not replaced
    EXPECT_FALSE(t.SetValue("a/b/c/d", "x", true)); // c is a value
    EXPECT_FALSE(t.SetValue("", "x", true));
    EXPECT_FALSE(t.SetValue(nullptr, "x", true));
    EXPECT_EQ(t.GetSubTree("a/"), t.GetSubTree("a"));
    EXPECT_EQ(t.GetSubTree(""), &t);
    EXPECT_EQ(t.GetSubTree("a/b/c"), nullptr);
    // A null value deletes the entry. The call succeeds even if there is nothing to delete, and it
    // can remove a whole section, as a/b below, while leaving its parent in place.
    EXPECT_TRUE(t.SetValue("a/zz", nullptr, false));
    EXPECT_TRUE(t.SetValue("q/r/s", nullptr, false));
    EXPECT_EQ(t.GetSubTree("q"), nullptr);  // deleting creates nothing
    EXPECT_TRUE(t.SetValue("a/b", nullptr, false));
    EXPECT_EQ(t.GetSubTree("a/b"), nullptr);
    EXPECT_EQ(t.GetSubTree("a")->GetCount(), 0u);
    // Names are never wildcard patterns.
    ASSERT_TRUE(t.SetValue("a/key", "v", false));
    // Looks for an entry literally named "*". There is none, so nothing is deleted and a/key
    // survives.
    EXPECT_TRUE(t.SetValue("a/*", nullptr, false));
    EXPECT_STREQ(t.GetPathStringF(nullptr, "a/key"), "v");
    EXPECT_EQ(t.GetPathStringF(nullptr, "a/k?y"), nullptr);
}

TEST(CCfgTree, SetValueRefusesWhatCannotBeWrittenBack) {
    // Each of these would read back as something else. A line break would start a new line, blanks
    // at the ends of a value would be trimmed, and a ">" would end a section name early. The name
    // a b"c needs quotes for its blank but contains one itself.
    const std::pair<const char*, const char*> refused[] = {
        {"k", "one\nnew_key 1"}, {"k", "one\r"}, {"k", "\n<s>"}, {"k\n<x>", "1"}, {"s\r/k", "1"},
        {"k", " lead"},          {"k", "trail\t"}, {"a b\"c", "1"}, {"s>x/k", "1"},
    };
    for (const auto& [path, value] : refused) {
        CCfgTree t;
        EXPECT_FALSE(t.SetValue(path, value, true)) << path << " = " << value;
        // The whole path is checked before anything is created. Otherwise "s\r/k" or the path that
        // is too deep could leave empty sections behind.
        EXPECT_EQ(t.GetCount(), 0u) << "nothing created for " << path;
    }
    CCfgTree t;
    EXPECT_FALSE(t.SetValue("k", std::string(CCfgTree::kMaxLineLength, 'v').c_str(), true));
    std::string deep;
    for (int i = 0; i < 33; i++)
        deep += "s/";
    EXPECT_FALSE(t.SetValue((deep + "k").c_str(), "1", true));
    EXPECT_EQ(t.GetCount(), 0u);
}

TEST(CCfgTree, PathStringWithQuotedSegments) {
    CCfgTree t;
    ASSERT_TRUE(LoadCfg(&t, "<log>\n\"a/b\" slash\nplain 1\n<in>\nx 2\n</in>\n</log>\n"));
    // Quotes keep the slash inside one segment; without them the path would look for a section "a"
    // in log.
    EXPECT_STREQ(t.GetPathStringF("def", "log/\"a/b\""), "slash");
    EXPECT_STREQ(t.GetPathStringF("def", "%s/%s", "log", "plain"), "1");
    // Empty segments are skipped, so doubled or leading separators do no harm. A path of
    // separators alone names no value and gives the default.
    EXPECT_STREQ(t.GetPathStringF("def", "//log//in//x"), "2");
    EXPECT_STREQ(t.GetPathStringF("def", "log\\in\\x"), "2");
    EXPECT_STREQ(t.GetPathStringF("def", "log/missing/x"), "def");
    EXPECT_STREQ(t.GetPathStringF("def", "log/in"), "def");  // a sub-tree is no value
    EXPECT_STREQ(t.GetPathStringF("def", "///"), "def");
}

TEST(CCfgTree, CollectFlattenAndCursors) {
    CCfgTree t;
    ASSERT_TRUE(LoadCfg(&t, "ab 1\nac 2\nb 3\n<as>\nx 4\n<deep>\ny 5\n</deep>\n</as>\n"));
    EXPECT_EQ(Names(t, "A*", false), (std::vector<std::string>{"ab", "ac"}));
    EXPECT_EQ(Names(t, "a?", false), (std::vector<std::string>{"ab", "ac"}));
    EXPECT_EQ(Names(t, "a*", true), std::vector<std::string>{"as"});

    CMyHashTable flat;
    ASSERT_TRUE(flat.Init(64, 0, ~0ull, -1));
    // Counts the values of all levels: ab, ac, b, as/x and as/deep/y. The keys are full paths,
    // with the prefix and a slash in front if one is given.
    EXPECT_EQ(t.Flatten(&flat, nullptr), 5u);
    auto* e = flat.Find("as/deep/y");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(static_cast<const char*>(e->value), "5");
    CMyHashTable prefixed;
    ASSERT_TRUE(prefixed.Init(64, 0, ~0ull, -1));
    EXPECT_EQ(t.Flatten(&prefixed, "cfg"), 5u);
    EXPECT_NE(prefixed.Find("cfg/as/x"), nullptr);
    // A prefix that is too long adds nothing, which the result 0 tells.
    EXPECT_EQ(t.Flatten(&prefixed, std::string(769, 'p').c_str()), 0u);

    int values = 0, subs = 0;
    CCfgTree::Cursor c = t.FirstValue();
    const char* text;
    // A null name ends the walk. The cursors stay on one level, so they give three values and one
    // section; x, y and deep are not visited.
    while (const char* name = t.NextValue(&c, &text)) {
        EXPECT_STREQ(t.GetString(name, nullptr), text);
        values++;
    }
    c = t.FirstSubTree();
    CCfgTree* sub;
    while (const char* name = t.NextSubTree(&c, &sub)) {
        EXPECT_EQ(t.GetSubTree(name), sub);
        subs++;
    }
    EXPECT_EQ(values, 3);
    EXPECT_EQ(subs, 1);
}

TEST(CCfgTree, SaveWritesValuesThenSectionsAndQuotesNames) {
    CCfgTree t;
    ASSERT_TRUE(LoadCfg(&t, "members\n<s>\n\"my key\" v\n\"#hash\" h\n\"\" empty name\n</s>\n"));
    bool ok = false;
    std::string text = SaveCfg(t, &ok);
    EXPECT_TRUE(ok);
    // Values come before sections, whatever the order in the tree. An empty value still gets the
    // blank behind its name, which makes 9 characters for the first line and 4 for the second.
    EXPECT_EQ(text.substr(0, 13), "members \n<s>\n");
    EXPECT_NE(text.find("\t\"my key\" v\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\t\"#hash\" h\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\t\"\" empty name\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 5), "</s>\n");
    CCfgTree back;
    ASSERT_TRUE(LoadCfg(&back, text));
    EXPECT_EQ(CfgDifference(t, back), "");
}

TEST(CCfgTree, SaveReportsTreesThatCannotReadBack) {
    CCfgTree t;
    CCfgTree* node = &t;
    // Each SetValue starts at the current node and sees a path only one section deep, so its own
    // depth check passes. The tree still grows to 33 levels, one more than a load accepts, and
    // SaveCfg has to report that.
    for (int i = 0; i < 33; i++) {
        ASSERT_TRUE(node->SetValue("s/k", "1", false));
        node = node->GetSubTree("s");
    }
    bool ok = true;
    SaveCfg(t, &ok);
    EXPECT_FALSE(ok);
}

TEST(CCfgTree, RandomTreesSurviveSaveAndLoad) {
    // The fixed seed makes every run build the same trees, so a failure can be repeated.
    std::mt19937 rng(12345);
    // Both sets favour characters with a meaning in the file format: blanks, quotes, "#", "<" and
    // ">". Words may also be empty.
    const std::string nameChars = "aB9 _#<\"*?.-\t>";
    const std::string valueChars = "vW1 \"#<>/\\\t=";
    auto word = [&](const std::string& chars, int maxLen) {
        std::string s;
        int n = static_cast<int>(rng() % (maxLen + 1));
        for (int i = 0; i < n; i++)
            s += chars[rng() % chars.size()];
        return s;
    };
    for (int round = 0; round < 200; round++) {
        CCfgTree t;
        int accepted = 0;
        for (int i = 0; i < 40; i++) {
            std::string path;
            int depth = static_cast<int>(rng() % 4);
            for (int d = 0; d < depth; d++)
                path += word(nameChars, 3) + "/";
            path += word(nameChars, 5);
            std::string value = word(valueChars, 8);
            // Refusals are expected and not checked. The rule under test is that everything
            // SetValue accepts survives saving and loading.
            if (t.SetValue(path.c_str(), value.c_str(), rng() % 2)) accepted++;
        }
        // Guards against a round that passes only because the tree is empty.
        ASSERT_GT(accepted, 0);
        bool ok = false;
        std::string text = SaveCfg(t, &ok);
        ASSERT_TRUE(ok) << text;
        CCfgTree back;
        CCfgLoadError err{};
        ASSERT_TRUE(LoadCfg(&back, text, &err)) << "line " << err.line << ": " << err.reason << "\n" << text;
        ASSERT_EQ(CfgDifference(t, back), "") << text;
    }
}

TEST(CCfgTree, ReferenceCountIsAtomic) {
    CCfgTree t;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&t] {
            // Each thread releases only what it has added, so the count cannot drop below 0. A
            // lost update among the 800000 calls would leave a count other than 0.
            for (int n = 0; n < 100000; n++)
                t.AddRef();
            for (int n = 0; n < 100000; n++)
                t.Release();
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(t.GetRefCount(), 0);
    EXPECT_EQ(t.AddRef(), 1);
    // The tree lives on the stack, so a release down to 0 must not delete it.
    EXPECT_EQ(t.Release(), 0);
}
