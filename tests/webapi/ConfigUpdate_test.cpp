/*
 * Runs queued edits on configuration texts and compares the whole resulting text, so that
 * comments, indentation and untouched lines count as well. Each table row supplies a text, a
 * callback that queues operations on an Update, and the expected text; RunCase loads, queues,
 * applies and compares. The edits take effect in ApplyAll, after the callback has returned, so a
 * list replacement can be queued first and filled afterwards. The three tables cover single keys
 * and sections, lists of unique entries and ordered lists.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TestSchema.h"
#include "webapi/nodes/ConfigUpdate.h"

using namespace webapi_test;
using Update = WebApi::NodeConf_CfgFile::Update;

namespace {

struct Case {
    const char* name;
    const char* before;
    // Gets the text as well as the update, because the list replacements need it at the time they
    // are queued; the other operations ignore it.
    std::function<void(Update&, CMyStringListT&)> queue;
    const char* after;
};

void RunCase(const Case& c) {
    CMyStringListT text;
    SetText(text, c.before);
    Update update;
    // The callback and ApplyAll must see the same list object, since replacements are queued
    // against this text.
    c.queue(update, text);
    update.ApplyAll(text);
    EXPECT_EQ(Joined(text), c.after) << c.name;
}

// Shared input with comments at two depths and a nested section. A row that expects kLog again
// states that nothing may change.
const char kLog[] =
    "# logs\n"
    "<LOG>\n"
    "\t<LOG_DEBUG>\n"
    "\t\t# yes or no\n"
    "\t\tenable yes\n"
    "\t\tlevel 3\n"
    "\t</LOG_DEBUG>\n"
    "</LOG>\n";

}  // namespace

TEST(ConfigUpdate, SetUnsetCreateAndDelete) {
    const Case cases[] = {
        {"set in place", kLog, [](Update& u, CMyStringListT&) { u.AddSet("LOG/LOG_DEBUG/enable", "no"); },
         "# logs\n<LOG>\n\t<LOG_DEBUG>\n\t\t# yes or no\n\t\tenable no\n\t\tlevel 3\n\t</LOG_DEBUG>\n</LOG>\n"},
        {"set twice: the later wins", kLog,
         [](Update& u, CMyStringListT&) {
             // Both spellings name the same line, as paths are compared without regard to case.
             // The level goes from 3 to 5, and no second line appears for the lower-case path.
             u.AddSet("LOG/LOG_DEBUG/level", "4");
             u.AddSet("log/log_debug/level", "5");
         },
         "# logs\n<LOG>\n\t<LOG_DEBUG>\n\t\t# yes or no\n\t\tenable yes\n\t\tlevel 5\n\t</LOG_DEBUG>\n</LOG>\n"},
        {"new key before the closing line", kLog,
         [](Update& u, CMyStringListT&) { u.AddSet("LOG/LOG_DEBUG/size", "10"); },
         "# logs\n<LOG>\n\t<LOG_DEBUG>\n\t\t# yes or no\n\t\tenable yes\n\t\tlevel 3\n\t\tsize 10\n\t</LOG_DEBUG>\n"
         "</LOG>\n"},
        {"new section at the end of its parent", kLog,
         [](Update& u, CMyStringListT&) { u.AddSet("LOG/LOG_MAIL/enable", "yes"); },
         "# logs\n<LOG>\n\t<LOG_DEBUG>\n\t\t# yes or no\n\t\tenable yes\n\t\tlevel 3\n\t</LOG_DEBUG>\n"
         "\t<LOG_MAIL>\n\t\tenable yes\n\t</LOG_MAIL>\n</LOG>\n"},
        {"unset keeps the key without value", kLog,
         [](Update& u, CMyStringListT&) { u.AddUnset("LOG/LOG_DEBUG/enable"); },
         "# logs\n<LOG>\n\t<LOG_DEBUG>\n\t\t# yes or no\n\t\tenable \n\t\tlevel 3\n\t</LOG_DEBUG>\n</LOG>\n"},
        {"unset of an absent key adds it empty", "<A>\n</A>\n",
         [](Update& u, CMyStringListT&) { u.AddUnset("A/key"); }, "<A>\n\tkey \n</A>\n"},
        {"delete a section with nested ones", "x 1\n<A>\n\t<B>\n\t\tk v\n\t</B>\n\tz 2\n</A>\n<C>\n</C>\n",
         [](Update& u, CMyStringListT&) { u.AddDeleteSection("a"); }, "x 1\n<C>\n</C>\n"},
        {"delete on a value path changes nothing", kLog,
         [](Update& u, CMyStringListT&) { u.AddDeleteSection("LOG/LOG_DEBUG/enable"); }, kLog},
        {"empty paths change nothing", kLog,
         [](Update& u, CMyStringListT&) {
             // Each kind of operation gets an empty path, so none of them may take it for the top
             // level of the file.
             u.AddSet("", "v");
             u.AddUnset("");
             u.AddDeleteSection("");
             u.AddCreateSection("");
         },
         kLog},
        {"create an existing section", kLog, [](Update& u, CMyStringListT&) { u.AddCreateSection("log/log_debug"); },
         kLog},
        {"create missing sections", "<A>\n</A>\n", [](Update& u, CMyStringListT&) { u.AddCreateSection("A/B/C"); },
         "<A>\n\t<B>\n\t\t<C>\n\t\t</C>\n\t</B>\n</A>\n"},
        {"names with % and * are literal", "<L>\n\t%s x\n\ta* y\n\tab z\n</L>\n",
         [](Update& u, CMyStringListT&) {
             // The names must be used neither as formats nor as patterns. If "a*" were a pattern
             // it could also hit "ab z", which has to stay; "%d%n" matches no line and is added as
             // a new key before the closing line.
             u.AddSet("L/%s", "1");
             u.AddSet("L/a*", "2");
             u.AddSet("L/%d%n", "3");
         },
         "<L>\n\t%s 1\n\ta* 2\n\tab z\n\t%d%n 3\n</L>\n"},
        {"a delete names no section by pattern", "<A>\n\t<ab>\n\t</ab>\n</A>\n",
         [](Update& u, CMyStringListT&) { u.AddDeleteSection("A/a*"); }, "<A>\n\t<ab>\n\t</ab>\n</A>\n"},
    };
    for (const auto& c : cases) RunCase(c);
}

TEST(ConfigUpdate, UniqueListReplacement) {
    const Case cases[] = {
        {"keep b, add d, drop a and c", "<U>\n\ta\n\t# note\n\tb\n\tc\n</U>\n",
         [](Update& u, CMyStringListT& t) {
             // The line of b stays where it is, a and c go, and d is added before the closing
             // line. The comment is not an entry, so it survives although the entry above it is
             // removed.
             auto* op = u.AddReplaceUniqueList("U", t);
             op->Add("b");
             op->Add("d");
         },
         "<U>\n\t# note\n\tb\n\td\n</U>\n"},
        {"other case keeps the line, key as given", "<U>\n\tB\n\tx\n</U>\n",
         [](Update& u, CMyStringListT& t) { u.AddReplaceUniqueList("U", t)->Add("b"); }, "<U>\n\tb\n</U>\n"},
        {"a repeated value makes one line", "<U>\n\twww.example.com\n</U>\n",
         [](Update& u, CMyStringListT& t) {
             // The two values differ only in case and count as one entry, so the existing line is
             // matched twice and no second one is added.
             auto* op = u.AddReplaceUniqueList("U", t);
             op->Add("WWW.example.com");
             op->Add("www.example.com");
         },
         "<U>\n\twww.example.com\n</U>\n"},
        {"values with blanks, slashes and patterns", "<U>\n\t*.example.com\n\t\"a b\"\n\tgone\n</U>\n",
         [](Update& u, CMyStringListT& t) {
             // The first two values match existing lines: the star is literal, and "a b" equals
             // the quoted entry. The URL is new; its slashes must not split it into sections, and
             // its blank makes the written line quoted.
             auto* op = u.AddReplaceUniqueList("U", t);
             op->Add("*.example.com");
             op->Add("a b");
             op->Add("http://x/y z");
         },
         "<U>\n\t*.example.com\n\t\"a b\"\n\t\"http://x/y z\"\n</U>\n"},
        {"nested sections are not entries", "<U>\n\ta\n\t<S>\n\t\tk v\n\t</S>\n</U>\n",
         [](Update& u, CMyStringListT& t) { u.AddReplaceUniqueList("U", t)->Add("n"); },
         "<U>\n\t<S>\n\t\tk v\n\t</S>\n\tn\n</U>\n"},
        {"empty list", "<U>\n\ta\n\tb\n</U>\n", [](Update& u, CMyStringListT& t) { u.AddReplaceUniqueList("U", t); },
         "<U>\n</U>\n"},
        {"a backslash makes no section", "<U>\n\ta\n</U>\n",
         [](Update& u, CMyStringListT& t) {
             // The C++ literal stands for x\y. Such a value is left out altogether, creating
             // neither a line nor a section, while the entry a stays.
             auto* op = u.AddReplaceUniqueList("U", t);
             op->Add("a");
             op->Add("x\\y");
         },
         "<U>\n\ta\n</U>\n"},
    };
    for (const auto& c : cases) RunCase(c);
}

TEST(ConfigUpdate, OrderedListReplacement) {
    // The comment stands between the first and the second entry, which shows whether lines are
    // rewritten in place or removed and added anew.
    const char five[] = "<R>\n\t000 a\n\t# keep me\n\t001 b\n\t002 c\n\t003 d\n\t004 e\n</R>\n";
    const Case cases[] = {
        {"three pairs over three", "<R>\n\t000 a\n\t001 b\n\t002 c\n</R>\n",
         [](Update& u, CMyStringListT& t) {
             // Two pairs meet three old lines: the first two lines are rewritten in place and the
             // third, 002, is removed.
             auto* op = u.AddReplaceOrderedList("R", t);
             op->Add("000", "x");
             op->Add("001", "y");
         },
         "<R>\n\t000 x\n\t001 y\n</R>\n"},
        {"five by three", five,
         [](Update& u, CMyStringListT& t) {
             // Old lines are reused by position and not by name: k1 takes the line of 000, k2 that
             // of 001 and k3 that of 002, then 003 and 004 are dropped. The comment thus stays
             // after the first entry.
             auto* op = u.AddReplaceOrderedList("R", t);
             op->Add("k1", "1");
             op->Add("k2", "2");
             op->Add("k3", "3");
         },
         "<R>\n\tk1 1\n\t# keep me\n\tk2 2\n\tk3 3\n</R>\n"},
        {"five by seven", five,
         [](Update& u, CMyStringListT& t) {
             auto* op = u.AddReplaceOrderedList("R", t);
             // Gives the names 000 to 006. The first five pairs overwrite the old lines, and 005
             // and 006 are added before the closing line.
             for (int i = 0; i < 7; ++i) op->Add(("00" + std::to_string(i)).c_str(), std::to_string(i).c_str());
         },
         "<R>\n\t000 0\n\t# keep me\n\t001 1\n\t002 2\n\t003 3\n\t004 4\n\t005 5\n\t006 6\n</R>\n"},
        {"renumbered: a new name equal to a later old one", "<R>\n\ta 1\n\tb 2\n\tc 3\n</R>\n",
         [](Update& u, CMyStringListT& t) {
             // The new name b also belongs to the second old line. The first line must become "b
             // first" without that line being taken for it; the second then becomes "c second" and
             // the third is removed.
             auto* op = u.AddReplaceOrderedList("R", t);
             op->Add("b", "first");
             op->Add("c", "second");
         },
         "<R>\n\tb first\n\tc second\n</R>\n"},
        {"reversed order", "<R>\n\ta 1\n\tb 2\n\tc 3\n</R>\n",
         [](Update& u, CMyStringListT& t) {
             // The pairs keep the order in which they were added; neither their names nor the old
             // positions of these names change it.
             auto* op = u.AddReplaceOrderedList("R", t);
             op->Add("c", "3");
             op->Add("b", "2");
             op->Add("a", "1");
         },
         "<R>\n\tc 3\n\tb 2\n\ta 1\n</R>\n"},
        {"names with blank, % and *", "<R>\n\t\"old one\" 1\n</R>\n",
         [](Update& u, CMyStringListT& t) {
             // A name with a blank is written in quotes, while % and * need none and are kept
             // literally.
             auto* op = u.AddReplaceOrderedList("R", t);
             op->Add("new one", "x");
             op->Add("50%*", "y");
         },
         "<R>\n\t\"new one\" x\n\t50%* y\n</R>\n"},
    };
    for (const auto& c : cases) RunCase(c);
}
