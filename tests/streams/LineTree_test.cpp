// The line tree: configuration text edited in place in a CMyStringListT.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/containers/CMyStringListT.h"
#include "streams/CfgTreeSupport.h"
#include "support/CommandOutput.h"

namespace {

// Drops the old lines first, so a test can return to kFile between edits and judge each edit
// alone.
void SetLines(CMyStringListT* list, const std::vector<std::string>& lines) {
    list->RemoveAll();
    for (const auto& l : lines)
        list->AddTail(l.c_str());
}

// The texts are copied, so a snapshot taken before an edit stays valid when nodes are replaced or
// removed.
std::vector<std::string> LineTreeLines(const CMyStringListT& list) {
    std::vector<std::string> out;
    for (auto* n = list.head; n; n = n->next)
        out.push_back(n->Text());
    return out;
}

// The last line gets a line feed too; otherwise diff would add a remark about the missing one.
std::string Joined(const CMyStringListT& list) {
    std::string s;
    for (auto* n = list.head; n; n = n->next)
        s += std::string(n->Text()) + "\n";
    return s;
}

// For lists filled by the listing calls, where a node's text is a name and not a whole line.
std::vector<std::string> LineTreeNames(const CMyStringListT& list) { return LineTreeLines(list); }

// A configuration file as an administrator keeps it.
const std::vector<std::string> kFile = {
    "# Vigilox main configuration",
    "",
    "<SERVICES>",
    "\tHTTP    no",
    "\tsmtp yes   ",
    "</SERVICES>",
    "",
    "<log>",
    "  # where the files go",
    "  dir   log/",
    "",
    "  <rotate>",
    "    size 10M",
    "  </rotate>",
    "  level 3",
    "</log>",
    "<access>",
    "\t000 192.168.0.5",
    "\t001 10.0.0.0/8 allow",
    "</access>",
    "timeout 30",
};

// The lines of `diff` between the two texts that start with "<" or ">", as
// the real diff tool reports them.
std::vector<std::string> DiffLines(const std::string& before, const std::string& after) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/linetreeXXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string a = std::string(dir) + "/a", b = std::string(dir) + "/b";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before diff reads it.
    std::ofstream(a) << before;
    std::ofstream(b) << after;
    std::string out;
    // The exit status is not used: diff returns 1 when the files differ, which is the usual case
    // here.
    RunCommandOutput("diff " + a + " " + b, &out);
    // rmdir removes only an empty directory, so both files have to go first.
    remove(a.c_str());
    remove(b.c_str());
    rmdir(dir);
    std::vector<std::string> changed;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        // Leaves out the position lines such as "4c4" and the "---" between old and new text.
        if (!line.empty() && (line[0] == '<' || line[0] == '>')) changed.push_back(line);
        // Without a final line feed the loop must jump to the end: npos + 1 would wrap to 0 and
        // start over.
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return changed;
}

} // namespace

TEST(LineTree, SetRewritesOnlyTheMatchingLine) {
    CMyStringListT list;
    SetLines(&list, kFile);
    std::string before = Joined(list);
    // The names match in either case, but the line is written anew with the caller's spelling, one
    // tab per level and one blank before the value. So "\tHTTP    no" becomes "\thttp yes".
    auto* node = list.SetTreeValueF("yes", "services/%s", "http");
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->Text(), "\thttp yes");
    EXPECT_EQ(DiffLines(before, Joined(list)), (std::vector<std::string>{"< \tHTTP    no", "> \thttp yes"}));

    // Set twice: one line for the key, still only that line changed.
    ASSERT_NE(list.SetTreeValueF("20M", "log/rotate/size"), nullptr);
    // Finds the line written just before despite the other case and replaces it again. Two
    // sections deep means two tabs, and the four blanks of the original line are gone.
    ASSERT_NE(list.SetTreeValueF("30M", "LOG/Rotate/SIZE"), nullptr);
    // The comparison is with the text before the first edit, so the change to http shows up again.
    std::vector<std::string> changed = DiffLines(before, Joined(list));
    EXPECT_EQ(changed, (std::vector<std::string>{"< \tHTTP    no", "> \thttp yes", "<     size 10M",
                                                  "> \t\tSIZE 30M"}));
}

TEST(LineTree, RenameAndDeleteTouchOnlyTheirLines) {
    CMyStringListT list;
    SetLines(&list, kFile);
    std::string before = Joined(list);

    // The new name comes first, then the path of the old one. The indent is redone as a tab, but
    // the value and the three blanks before it stay.
    ASSERT_NE(list.RenameTreeValueF("directory", "log/dir"), nullptr);
    EXPECT_EQ(DiffLines(before, Joined(list)), (std::vector<std::string>{"<   dir   log/", "> \tdirectory   log/"}));

    SetLines(&list, kFile);
    // Opening and closing line must change together, or the section would no longer be closed
    // under its own name.
    ASSERT_NE(list.RenameTreeSectionF("logging", "log"), nullptr);
    EXPECT_EQ(DiffLines(before, Joined(list)),
              (std::vector<std::string>{"< <log>", "> <logging>", "< </log>", "> </logging>"}));
    char value[8192];
    // The inner section was not touched, yet it is now reached through the new name of its parent.
    EXPECT_NE(list.GetTreeValueF(value, "logging/rotate/size"), nullptr);
    EXPECT_STREQ(value, "10M");

    SetLines(&list, kFile);
    // Deleting a section takes its whole block, from the opening line to the closing one. A second
    // attempt finds nothing and returns false.
    EXPECT_TRUE(list.DeleteTreeEntryF("log/rotate"));
    EXPECT_EQ(DiffLines(before, Joined(list)),
              (std::vector<std::string>{"<   <rotate>", "<     size 10M", "<   </rotate>"}));
    EXPECT_FALSE(list.DeleteTreeEntryF("log/rotate"));
    EXPECT_FALSE(list.DeleteTreeEntryF("nothing"));
    // The line right behind the deleted block is still part of the outer section.
    EXPECT_NE(list.GetTreeValueF(value, "log/level"), nullptr);
    EXPECT_STREQ(value, "3");
}

TEST(LineTree, NewSectionsAndValues) {
    CMyStringListT list;
    // Missing sections are created on the way with their closing lines, even in an empty list.
    ASSERT_NE(list.SetTreeValueF("1", "a/b/key"), nullptr);
    EXPECT_EQ(LineTreeLines(list), (std::vector<std::string>{"<a>", "\t<b>", "\t\tkey 1", "\t</b>", "</a>"}));
    // The new value goes right before </a>, behind the inner section. A path without a section
    // adds its line at the end of the text, outside the sections.
    ASSERT_NE(list.SetTreeValueF("2", "a/other"), nullptr);
    ASSERT_NE(list.SetTreeValueF("1", "key"), nullptr);
    EXPECT_EQ(LineTreeLines(list), (std::vector<std::string>{"<a>", "\t<b>", "\t\tkey 1", "\t</b>", "\tother 2", "</a>",
                                                     "key 1"}));
    // The loader reads what the line tree wrote.
    CCfgTree t;
    ASSERT_TRUE(LoadCfg(&t, Joined(list)));
    EXPECT_STREQ(t.GetPathStringF(nullptr, "a/b/key"), "1");
    EXPECT_STREQ(t.GetPathStringF(nullptr, "a/other"), "2");

    // CreateTreeNodeF gives the line after the innermost opening line.
    auto* inside = list.CreateTreeNodeF("a/b");
    ASSERT_NE(inside, nullptr);
    EXPECT_STREQ(inside->Text(), "\t\tkey 1");
    // A new section has no content yet, so the line after its opening line is its own closing
    // line. Inserting before the returned node therefore puts a line inside the section in both
    // cases.
    inside = list.CreateTreeNodeF("a/c");
    ASSERT_NE(inside, nullptr);
    EXPECT_STREQ(inside->Text(), "\t</c>");
    EXPECT_EQ(list.CheckTreeBalance(), 0);
}

TEST(LineTree, QuotedNamesReadBackThroughTheLoader) {
    CMyStringListT list;
    // Written bare, these names would be read back wrongly: the blank would end the name, "#"
    // would begin a comment and "<" a section. The line tree therefore puts them in quotes.
    ASSERT_NE(list.SetTreeValueF("v 1", "sec/%s", "my key"), nullptr);
    ASSERT_NE(list.SetTreeValueF("h", "sec/%s", "#not a comment"), nullptr);
    ASSERT_NE(list.SetTreeValueF("s", "sec/%s", "<not_a_section"), nullptr);
    EXPECT_EQ(LineTreeLines(list)[1], "\t\"my key\" v 1");
    CCfgTree t;
    ASSERT_TRUE(LoadCfg(&t, Joined(list)));
    CCfgTree* sec = t.GetSubTree("sec");
    ASSERT_NE(sec, nullptr);
    EXPECT_STREQ(sec->GetString("my key", nullptr), "v 1");
    EXPECT_STREQ(sec->GetString("#not a comment", nullptr), "h");
    EXPECT_STREQ(sec->GetString("<not_a_section", nullptr), "s");
    char value[8192];
    // Quotes in a path only group the name; they are not part of it. The rename below adds them to
    // the new name by itself.
    ASSERT_NE(list.GetTreeValueF(value, "sec/\"my key\""), nullptr);
    EXPECT_STREQ(value, "v 1");
    ASSERT_NE(list.RenameTreeValueF("your key", "sec/\"my key\""), nullptr);
    EXPECT_EQ(LineTreeLines(list)[1], "\t\"your key\" v 1");
}

TEST(LineTree, RefusesLineBreaksAndOverlongLines) {
    CMyStringListT list;
    SetLines(&list, kFile);
    // Each refused edit returns null, and the comparison at the end shows that none of them left a
    // partial change, such as a new section without its value.
    const std::vector<std::string> original = LineTreeLines(list);
    // Written as it stands, this value would close the section early and open another, so a value
    // could change the structure of the file.
    EXPECT_EQ(list.SetTreeValueF("no\n</SERVICES>\n<evil>", "services/http"), nullptr);
    EXPECT_EQ(list.SetTreeValueF("no\r", "services/http"), nullptr);
    EXPECT_EQ(list.SetTreeValueF("1", "services/%s", "a\nb"), nullptr);
    EXPECT_EQ(list.SetTreeValueF("1", "%s/x", "new\nsection"), nullptr);
    // A ">" inside a section name would end the opening line's tag too early.
    EXPECT_EQ(list.SetTreeValueF("1", "%s/x", "a>b"), nullptr);
    // With the tab, the name and the blank, the line would come to 8196 characters.
    EXPECT_EQ(list.SetTreeValueF(std::string(8190, 'v').c_str(), "services/http"), nullptr);
    EXPECT_EQ(list.RenameTreeValueF("x\ny", "services/http"), nullptr);
    EXPECT_EQ(list.RenameTreeSectionF("x>\n", "log"), nullptr);
    EXPECT_EQ(list.SetTreeValueF("1", "//"), nullptr);  // no segments
    // The loader skips lines with control characters (the fuzz finding: a
    // section "dir\vN" vanished and left its inner section to its parent).
    EXPECT_EQ(list.CreateTreeNodeF("log/dir\vNlog/rotate"), nullptr);
    EXPECT_EQ(list.SetTreeValueF("1", "log/key\x01"), nullptr);
    EXPECT_EQ(list.SetTreeValueF("a\x7f", "log/key"), nullptr);
    // The literal is split because "a" is a hex digit: written in one piece, the escape would run
    // on into the word.
    EXPECT_EQ(list.RenameTreeSectionF("rot\x1b" "ate", "log/rotate"), nullptr);
    EXPECT_EQ(LineTreeLines(list), original);
}

// A section and a value of one name at one level cannot both be read back:
// the loader refuses the text ("section name is already a value") or drops
// the value. Every edit that would write such a pair is refused, the text
// stays loadable and unchanged; the same names at other levels are fine.
TEST(LineTree, RefusesASectionBesideAValueOfItsName) {
    CMyStringListT list;
    SetLines(&list, kFile);
    const std::vector<std::string> original = LineTreeLines(list);
    // The path asks for a section "timeout" at the top level, where the file already has the value
    // "timeout 30".
    EXPECT_EQ(list.SetTreeValueF("1", "%s/x", "timeout"), nullptr);   // the fuzz finding
    EXPECT_EQ(list.SetTreeValueF("1", "TIMEOUT/x"), nullptr);
    // Here the clash is one level down: "level" is a value in log, so it cannot become a section
    // as well.
    EXPECT_EQ(list.CreateTreeNodeF("log/level/deeper"), nullptr);
    EXPECT_EQ(list.SetTreeValueF("1", "log/rotate"), nullptr);
    EXPECT_EQ(list.SetTreeValueF("1", "access"), nullptr);
    CMyStringListT::Node* cursor = list.head;
    // The cursor stands on the first line, while <log> comes seven lines further down. The clash
    // must be found there too.
    EXPECT_EQ(list.SetTreeValueAt(0, &cursor, "log", "1"), nullptr);
    // Renames are held to the same rule in both directions: a value may not take the name of a
    // sibling section, nor a section that of a sibling value.
    EXPECT_EQ(list.RenameTreeValueF("rotate", "log/dir"), nullptr);
    EXPECT_EQ(list.RenameTreeSectionF("level", "log/rotate"), nullptr);
    // Onto a sibling section's name: the loader would merge the two.
    EXPECT_EQ(list.RenameTreeSectionF("access", "log"), nullptr);
    EXPECT_EQ(list.RenameTreeSectionF("SERVICES", "access"), nullptr);
    EXPECT_EQ(LineTreeLines(list), original);
    CCfgTree t;
    ASSERT_TRUE(LoadCfg(&t, Joined(list)));

    // These three reuse names that are taken elsewhere, but at a level where they are still free,
    // so they succeed.
    ASSERT_NE(list.SetTreeValueF("1", "log/rotate/timeout"), nullptr);
    ASSERT_NE(list.SetTreeValueF("2", "services/log/level"), nullptr);
    ASSERT_NE(list.RenameTreeValueF("timeout", "log/dir"), nullptr);
    CCfgTree edited;
    CCfgLoadError error{};
    ASSERT_TRUE(LoadCfg(&edited, Joined(list), &error)) << error.reason;
    EXPECT_STREQ(edited.GetPathStringF(nullptr, "log/rotate/timeout"), "1");
    EXPECT_STREQ(edited.GetPathStringF(nullptr, "services/log/level"), "2");
    EXPECT_STREQ(edited.GetPathStringF(nullptr, "log/timeout"), "log/");

    // The fault as found: a section renamed onto a sibling whose value has
    // the name of one of its sections; the text must stay loadable.
    CMyStringListT pair;
    SetLines(&pair, {"<a>", "\tx 1", "</a>", "<b>", "\t<x>", "\t</x>", "</b>"});
    // Two sections <a> would be read as one, holding both the value x and the section x.
    EXPECT_EQ(pair.RenameTreeSectionF("a", "b"), nullptr);
    CCfgTree merged;
    ASSERT_TRUE(LoadCfg(&merged, Joined(pair)));
    // Renaming a section to its own name in another case is no clash.
    EXPECT_NE(pair.RenameTreeSectionF("B", "b"), nullptr);
}

// The loader takes a section that is never closed; a line added at the end
// of the text would land in it, so edits of the levels above are refused,
// while the open section itself takes new values.
TEST(LineTree, RefusesToAddBehindASectionNeverClosed) {
    CMyStringListT list;
    SetLines(&list, {"# main", "<seog>", "timeout 30"});  // the fuzz finding
    const std::vector<std::string> original = LineTreeLines(list);
    // The line would go to the end of the text, which still belongs to seog, and would be read
    // back as seog/access.
    EXPECT_EQ(list.SetTreeValueF("", "access"), nullptr);
    EXPECT_EQ(list.CreateTreeNodeF("other"), nullptr);
    EXPECT_EQ(LineTreeLines(list), original);
    // Inside the open section the end of the text is the right place, so this edit succeeds
    // without a closing line.
    ASSERT_NE(list.SetTreeValueF("1", "seog/new"), nullptr);
    CCfgTree t;
    ASSERT_TRUE(LoadCfg(&t, Joined(list)));
    EXPECT_STREQ(t.GetPathStringF(nullptr, "seog/new"), "1");
    // The line "timeout 30" follows the opening of seog and nothing closes it, so the loader
    // counts it as part of that section.
    EXPECT_STREQ(t.GetPathStringF(nullptr, "seog/timeout"), "30");
}

TEST(LineTree, NamesMatchExactlyButListingTakesPatterns) {
    CMyStringListT list;
    SetLines(&list, kFile);
    char value[8192];
    // Here "*" is an ordinary character and no name contains it. A failed lookup also empties the
    // buffer, so a value from an earlier call cannot be taken for a result.
    EXPECT_EQ(list.GetTreeValueF(value, "log/d*"), nullptr);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(list.GetTreeValueF(value, "*/dir"), nullptr);
    EXPECT_NE(list.GetTreeValueF(value, "LOG/DIR"), nullptr);
    EXPECT_STREQ(value, "log/");
    EXPECT_NE(list.GetTreeValueF(value, "access/001"), nullptr);
    EXPECT_STREQ(value, "10.0.0.0/8 allow");
    EXPECT_NE(list.GetTreeValueF(value, "services/smtp"), nullptr);
    // The blanks after "yes" in the file are not part of the value.
    EXPECT_STREQ(value, "yes");
    EXPECT_EQ(list.FindTreeValueF("log/rotate"), nullptr);  // a section is no value
    EXPECT_NE(list.FindTreeValueF("timeout"), nullptr);

    CMyStringListT out;
    // Comment and blank lines count as values here, under the names "#" and "". The section rotate
    // and the line inside it are left out.
    EXPECT_EQ(list.ListTreeValuesF(&out, "log/*"), 4u);
    EXPECT_EQ(LineTreeNames(out), (std::vector<std::string>{"#", "dir", "", "level"}));
    out.RemoveAll();
    // Only the top level is listed; rotate lies inside log and does not count.
    EXPECT_EQ(list.ListTreeSectionsF(&out, "*"), 3u);
    EXPECT_EQ(LineTreeNames(out), (std::vector<std::string>{"SERVICES", "log", "access"}));
    out.RemoveAll();
    // "?" stands for one character, so 001 matches and 000 does not.
    EXPECT_EQ(list.ListTreeValuesF(&out, "access/0?1"), 1u);

    // A function cannot be defined inside another, so a static member serves as the callback. It
    // gets the list passed as context and records each name with its raw line.
    struct Seen {
        static void Add(CMyStringListT* ctx, CMyStringListT::Node* node, const char* name) {
            ctx->AddTail((std::string(name) + "=" + node->Text()).c_str());
        }
    };
    CMyStringListT seen;
    std::string longName(400, 'n');
    ASSERT_NE(list.SetTreeValueF("x", "access/%s", longName.c_str()), nullptr);
    // The two entries of the file and the one with the long name.
    EXPECT_EQ(list.EnumTreeValuesF(&Seen::Add, &seen, "access/*"), 3u);
    ASSERT_EQ(seen.count, 3u);
    EXPECT_EQ(std::string(seen.tail->Text()), longName + "=\t" + longName + " x");  // long names are never cut
}

TEST(LineTree, AppendSectionBalanceAndReplace) {
    CMyStringListT source;
    SetLines(&source, kFile);
    CMyStringListT copy;
    EXPECT_TRUE(copy.AppendTreeSectionF(&source, "log"));
    // The seven lines between <log> and </log>, without those two and with the inner section in
    // full. The end of the range is exclusive.
    EXPECT_EQ(LineTreeLines(copy), std::vector<std::string>(kFile.begin() + 8, kFile.begin() + 15));
    EXPECT_FALSE(copy.AppendTreeSectionF(&source, "missing"));
    EXPECT_EQ(LineTreeLines(source), kFile);

    CMyStringListT list;
    SetLines(&list, {"<a>", "x 1", "<b>", "</b>"});
    // The result is the number of sections left open: two opening lines less one closing line.
    EXPECT_EQ(list.CheckTreeBalance(), 1);

    auto* node = list.head->next;
    // Takes the address of the cursor because the node may be exchanged; afterwards the cursor
    // must point to the node now in the list.
    ASSERT_NE(list.ReplaceAt(&node, "y 2"), nullptr);
    EXPECT_EQ(node, list.head->next);
    EXPECT_EQ(LineTreeLines(list), (std::vector<std::string>{"<a>", "y 2", "<b>", "</b>"}));
    // Inserting before the first node has to move the head of the list.
    ASSERT_NE(list.InsertBefore(list.head, "# top"), nullptr);
    // A null position means the end of the list, and the length 3 takes only "end" from the text.
    ASSERT_NE(list.InsertBefore(nullptr, "end 1", 3), nullptr);
    EXPECT_EQ(LineTreeLines(list), (std::vector<std::string>{"# top", "<a>", "y 2", "<b>", "</b>", "end"}));
    // Four lines and two insertions; the replacement does not count.
    EXPECT_EQ(list.count, 6u);
}

TEST(LineTree, ReadsAValueWithSpacing) {
    CMyStringListT list;
    // The first line has blanks around and inside its value, the second no blank after the closing
    // quote, the third no value at all.
    SetLines(&list, {"  name   some value  ", "\"quoted key\"value", "bare"});
    char value[8192];
    ASSERT_NE(list.GetTreeValueF(value, "name"), nullptr);
    EXPECT_STREQ(value, "some value");
    ASSERT_NE(list.GetTreeValueF(value, "\"quoted key\""), nullptr);
    EXPECT_STREQ(value, "value");
    // A name without a value is found and gives "", while a missing name returns null. Callers can
    // tell the two apart only by the returned node.
    ASSERT_NE(list.GetTreeValueF(value, "bare"), nullptr);
    EXPECT_STREQ(value, "");
}
