// The names the FTP proxy judges for a relayed command: every place its
// servers read a name from, or a refusal where the proxy cannot tell.

#include <string>

#include <gtest/gtest.h>

#include "webproxy/FTPgwRelayNames.h"
#include "webproxy/FTPgwText.h"

namespace {

std::string Str(const FString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

TEST(FTPgwRelayNames, ReadingsOfEachCommand) {
    struct Case {
        const char* command;
        const char* argument;
        FTPgwRelayNames kind;
        const char* readings;  // joined with "|"
    };
    const Case cases[] = {
        {"size", "my file.txt", FTPgwRelayNames::kNames, "my file.txt"},
        {"rnto", "x", FTPgwRelayNames::kNames, "x"},
        {"noop", "", FTPgwRelayNames::kNone, ""},
        {"opts", "UTF8 ON", FTPgwRelayNames::kNone, ""},
        {"stat", "-la /pub dir", FTPgwRelayNames::kNames, "/pub dir|/pub|dir|dir"},
        {"stat", "-l\tpub\tprivate", FTPgwRelayNames::kNames, "pub\tprivate|pub|private|private"},
        {"stat", "-R", FTPgwRelayNames::kNames, "."},
        {"stat", "secret", FTPgwRelayNames::kNames, "secret"},
        // White space before a name, which servers skip: the name is judged
        // without it too.
        {"stat", "\tsecret", FTPgwRelayNames::kNames, "\tsecret|secret"},
        {"stat", "-l\vsecret", FTPgwRelayNames::kNames, "secret"},
        {"stat", "\fpub secret", FTPgwRelayNames::kNames, "\fpub secret|pub|secret|secret"},
        {"size", "\tsecret ", FTPgwRelayNames::kNames, "\tsecret |secret"},
        {"mlst", " secret", FTPgwRelayNames::kNames, " secret|secret"},
        {"site", "CPFR secret.txt", FTPgwRelayNames::kNames, "secret.txt"},
        {"site", "cpto  my copy ", FTPgwRelayNames::kNames, "my copy|my|copy|copy"},
        {"site", "CHMOD 644 a b", FTPgwRelayNames::kNames, "644 a b|644|a|a b|b|b"},
        {"site", "SYMLINK /secret /pub/x", FTPgwRelayNames::kNames, "/secret /pub/x|/secret|/pub/x|/pub/x"},
        {"site", "UTIME 20200101 secret", FTPgwRelayNames::kNames, "20200101 secret|20200101|secret|secret"},
        {"mfmt", "20200101000000 secret", FTPgwRelayNames::kNames,
         "20200101000000 secret|20200101000000|secret|secret"},
        {"xcrc", "secret 0 100", FTPgwRelayNames::kNames, "secret 0 100|secret|0|0 100|100|100"},
        // Tabs split words as blanks do, for servers that read them so.
        {"site", "CHMOD 644\tsecret", FTPgwRelayNames::kNames, "644\tsecret|644|secret|secret"},
        {"site", "CPFR\tsecret", FTPgwRelayNames::kNames, "secret"},
        {"site", "HELP", FTPgwRelayNames::kNone, ""},
        {"site", "idle 60", FTPgwRelayNames::kNone, ""},
        {"site", "EXEC cat secret", FTPgwRelayNames::kRefused, ""},
        {"site", "NEWER 20200101", FTPgwRelayNames::kRefused, ""},
        {"site", "CPFR", FTPgwRelayNames::kNames, ""},
        // More words than the readings hold: refused, not judged in part.
        {"site", "CHMOD 1 2 3 4 5 6 7 8 secret", FTPgwRelayNames::kRefused, ""},
    };
    for (const Case& c : cases) {
        FString_G command, argument, readings[kMaxNameReadings];
        command.AssignCStr(c.command);
        argument.AssignCStr(c.argument);
        u32 count = 99;
        EXPECT_EQ(FTPgwRelayedNames(command, argument, readings, &count), c.kind) << c.command << " " << c.argument;
        std::string joined;
        for (u32 i = 0; i < count && i < kMaxNameReadings; ++i) joined += (i ? "|" : "") + Str(readings[i]);
        if (c.kind == FTPgwRelayNames::kNames) {
            EXPECT_EQ(joined, c.readings) << c.command << " " << c.argument;
        } else if (c.kind == FTPgwRelayNames::kNone) {
            EXPECT_EQ(count, 0u) << c.command << " " << c.argument;
        }
    }
}

// A command name with anything but letters and digits is not relayed:
// "size\tsecret" is SIZE on "secret" to servers that split at tabs.
TEST(FTPgwRelayNames, OnlyPlainCommandNamesAreRelayed) {
    const struct {
        const char* command;
        bool refused;
    } cases[] = {{"size\tsecret", true}, {"site\tcpfr", true}, {"size\x01", true}, {"noop", false},
                 {"xsha256", false},      {"feat", false},       {"eprt", true},      {"", false}};
    for (const auto& c : cases) {
        FString_G command;
        command.AssignCStr(c.command);
        EXPECT_EQ(FTPgwRelayRefused(command), c.refused) << c.command;
    }
}

TEST(FTPgwRelayNames, HomeNamesWildcardsAndRecursion) {
    const struct {
        const char* name;
        bool known;
        const char* asHome;
    } homes[] = {
        {"~/x", true, "~/x"},         {"~", true, "~"},       {"~anonymous/x", true, "~/x"},
        {"~anonymous", true, "~"},    {"~ftp/x", false, ""},  {"~anonymousx/x", false, ""},
        {"x/~ftp", true, "x/~ftp"},   {"~ANONYMOUS/x", false, ""},
    };
    FString_G user;
    user.AssignCStr("anonymous");
    for (const auto& h : homes) {
        FString_G name, asHome;
        name.AssignCStr(h.name);
        EXPECT_EQ(FTPgwOwnHomeName(name, user, asHome), h.known) << h.name;
        if (h.known) {
            EXPECT_EQ(Str(asHome), h.asHome) << h.name;
        }
    }

    const struct {
        const char* path;
        const char* cut;  // null: no wildcard
    } paths[] = {{"/priv*", "/priv"}, {"/p?ivate/x", "/p"}, {"/[p]rivate", "/"}, {"/pub/a.txt", nullptr},
                 // glob(3) escapes and braces: "pr\iv*" and "{x,private}"
                 // reach "private" although their text does not begin so.
                 {"/pr\\iv*", "/pr"}, {"/{x,private}", "/"}, {"/pr*/secret.txt", "/pr"},
                 // A segment that may match ".." with more after it
                 // reaches any directory; "*.txt" cannot match "..".
                 {"/pub/.*/private", "/"}, {"/pub/*/x", "/"}, {"/pub/*.txt", "/pub/"}, {"/pub/.*", "/pub/."}};
    for (const auto& p : paths) {
        FString_G path;
        path.AssignCStr(p.path);
        EXPECT_EQ(FTPgwCutAtWildcard(path), p.cut != nullptr) << p.path;
        EXPECT_EQ(Str(path), p.cut != nullptr ? p.cut : p.path);
    }
    // Listed recursively, a last segment that may match ".." reaches the
    // directory above its own.
    for (const auto& r : {std::pair<const char*, const char*>{"/pub/.*", "/"}, {"/pub/x/*", "/pub/"},
                          {"/pub/a*", "/pub/a"}, {"/*", "/"}}) {
        FString_G path;
        path.AssignCStr(r.first);
        EXPECT_TRUE(FTPgwCutAtWildcard(path, true)) << r.first;
        EXPECT_EQ(Str(path), r.second) << r.first;
    }

    const struct {
        const char* argument;
        bool recursive;
    } listings[] = {{"-R", true}, {"-la -R /pub", true}, {"-lR", true}, {"-la /R", false},
                    {"Report-R", false}, {"-l", false}, {"", false}, {"-l\t-R", true}, {"-l\tRx", false}};
    for (const auto& l : listings) {
        FString_G argument;
        argument.AssignCStr(l.argument);
        EXPECT_EQ(FTPgwListsRecursively(argument), l.recursive) << l.argument;
    }
}

}  // namespace
