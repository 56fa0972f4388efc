// The FTP proxy's command-line and reply texts, transfer paths, log masking
// and the address rules of data connections and upstream targets.

#include <arpa/inet.h>

#include <string>

#include <gtest/gtest.h>

#include "webproxy/FTPgwText.h"

namespace {

// Builds the copy from the stored length, so a stray NUL inside a result shows up as a mismatch
// instead of cutting the text short.
std::string FTPgwTextStr(FString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

u32 Ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

FSockAddr Addr(const char* text) {
    FSockAddr address;
    if (strchr(text, ':') != nullptr) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &sa.sin6_addr);
        address.SetFromSystem(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        address.SetIPv4(Ip(text), 21);
    }
    return address;
}

TEST(FTPgwText, SplitCommand) {
    struct Case {
        const char* line;
        const char* command;
        const char* argument;
    };
    // The first blank ends the command, which comes back in lower case. The run of blanks after it
    // is dropped, but blanks inside the argument stay: "Retr  my file.txt" gives "retr" and "my
    // file.txt". A leading blank therefore ends an empty command, and "noop" becomes the argument.
    const Case cases[] = {
        {"QUIT", "quit", ""},
        {"Retr  my file.txt", "retr", "my file.txt"},
        {"TYPE A N", "type", "A N"},
        {"PASV   ", "pasv", ""},
        {"", "", ""},
        {" noop", "", "noop"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // line tells which row failed.
    for (const Case& c : cases) {
        FString_G command, argument;
        FTPgwSplitCommand(c.line, command, argument);
        EXPECT_EQ(FTPgwTextStr(command), c.command) << "line \"" << c.line << "\"";
        EXPECT_EQ(FTPgwTextStr(argument), c.argument) << "line \"" << c.line << "\"";
    }
}

TEST(FTPgwText, ReplyLines) {
    struct Case {
        u32 code;
        const char* text;
        const char* lines;
    };
    // A dash follows the code on every line but the last, which has a blank. An existing "\r" is
    // not doubled, and a final newline opens no further line, so the second row yields three
    // lines. Codes are padded to three digits, and empty text yields nothing, not even the code.
    const Case cases[] = {
        {220, "ready.", "220 ready.\r\n"},
        {250, "first\nsecond\r\nlast\n", "250-first\r\n250-second\r\n250 last\r\n"},
        {230, "a\nb", "230-a\r\n230 b\r\n"},
        {7, "x", "007 x\r\n"},
        {226, "", ""},
    };
    for (const Case& c : cases) {
        FString_G out;
        FTPgwFormatReply(c.code, c.text, out);
        EXPECT_EQ(FTPgwTextStr(out), c.lines) << "text \"" << c.text << "\"";
    }
}

TEST(FTPgwText, ListingTemplate) {
    struct Case {
        const char* command;
        const char* argument;
        const char* templ;
        const char* rest;
    };
    // Without options "list" becomes upper-case "LIST %s"; with options the command keeps its
    // spelling. Options are joined by single blanks, while a blank inside the path survives: "-l
    // -a  pub dir" leaves "pub dir". The "%s" stays even when no path is left.
    const Case cases[] = {
        {"list", "", "LIST %s", ""},
        {"list", "pub", "LIST %s", "pub"},
        {"list", "-la pub", "list -la %s", "pub"},
        {"list", "-l   -a  pub dir", "list -l -a %s", "pub dir"},
        {"nlst", "", "nlst %s", ""},
        {"nlst", "-R", "nlst -R %s", ""},
        // A tab ends an option as a blank does, for the server too.
        {"list", "-l\tprivate", "list -l %s", "private"},
        {"nlst", "-a\t -R\tpub", "nlst -a -R %s", "pub"},
    };
    for (const Case& c : cases) {
        FString_G command, argument, templ;
        command.AssignCStr(c.command);
        argument.AssignCStr(c.argument);
        FTPgwListingTemplate(command, argument, templ);
        EXPECT_EQ(FTPgwTextStr(templ), c.templ) << c.command << " " << c.argument;
        // The argument is both input and output: the call moves the leading options into the
        // template and leaves just the path here.
        EXPECT_EQ(FTPgwTextStr(argument), c.rest) << c.command << " " << c.argument;
    }
}

TEST(FTPgwText, TransferPath) {
    struct Case {
        const char* directory;
        const char* argument;
        bool ok;
        const char* path;
    };
    // Directory and name are joined by exactly one slash, and an empty directory counts as the
    // root. An absolute argument replaces the directory, and an empty one yields the directory
    // itself.
    const Case cases[] = {
        {"/pub", "file.bin", true, "/pub/file.bin"},
        {"/pub/", "file.bin", true, "/pub/file.bin"},
        {"", "file.bin", true, "/file.bin"},
        {"/pub", "", true, "/pub"},
        {"/pub", "/etc/motd", true, "/etc/motd"},
        {"/pub", "/a/../etc/passwd", false, ""},
        // A relative name is the server's to judge, as the server's own
        // directory change would be.
        {"/pub", "../x", true, "/pub/../x"},
    };
    for (const Case& c : cases) {
        FString_G directory, argument, path;
        directory.AssignCStr(c.directory);
        argument.AssignCStr(c.argument);
        EXPECT_EQ(FTPgwBuildPath(directory, argument, path), c.ok) << c.directory << " + " << c.argument;
        // After a refusal the content of path is left open, so it is compared for accepted rows
        // alone.
        if (c.ok) {
            EXPECT_EQ(FTPgwTextStr(path), c.path) << c.directory << " + " << c.argument;
        }
    }
}

// The home directory's reading of "~" and "~/name"; "~user" names another
// login's home, and "x~" is a plain name.
TEST(FTPgwText, HomeReading) {
    struct Case {
        const char* home;
        const char* argument;
        const char* path;  // null: no home reading
    };
    // A bare "~" gives the home directory with a closing slash, and a home that already ends in
    // one gets no second. A ".." after "~/" is passed on unresolved.
    const Case cases[] = {
        {"/home/ann", "~/x.txt", "/home/ann/x.txt"}, {"/home/ann/", "~/x.txt", "/home/ann/x.txt"},
        {"/", "~/sub/../x", "/sub/../x"},            {"/home/ann", "~", "/home/ann/"},
        {"/home/ann", "~/", "/home/ann/"},           {"/home/ann", "~bob/x", nullptr},
        {"/home/ann", "x~/y", nullptr},              {"/home/ann", "", nullptr},
    };
    for (const Case& c : cases) {
        FString_G home, argument, path;
        home.AssignCStr(c.home);
        argument.AssignCStr(c.argument);
        EXPECT_EQ(FTPgwHomeReading(home, argument, path), c.path != nullptr) << c.argument;
        if (c.path != nullptr) {
            EXPECT_EQ(FTPgwTextStr(path), c.path) << c.argument;
        }
    }
}

TEST(FTPgwText, LogLinesHidePasswords) {
    struct Case {
        const char* line;
        const char* logged;
    };
    // The mask has a fixed width, so it does not reveal the password's length. In USER the
    // password runs from the first colon to the last "@", which hides all of "pa@ss"; a colon
    // after the "@" belongs to the port and stays. A tab is written as a backslash and a "t".
    const Case cases[] = {
        {"PASS secret", "PASS ****"},
        {"pass  s3cr3t with blanks", "pass ****"},
        {"PASS", "PASS"},
        {"USER anonymous@ftp.example.com:2121", "USER anonymous@ftp.example.com:2121"},
        {"USER bob:hunter2@ftp.example.com", "USER bob:****@ftp.example.com"},
        {"USER bob:pa@ss@host:21", "USER bob:****@host:21"},
        {"RETR a\tb", "RETR a\\tb"},
    };
    for (const Case& c : cases) {
        FString_G out;
        FTPgwLogSafeLine(c.line, out);
        EXPECT_EQ(FTPgwTextStr(out), c.logged) << c.line;
    }
}

TEST(FTPgwText, InternalAddresses) {
    struct Case {
        const char* address;
        bool internal;
    };
    const Case cases[] = {
        {"127.0.0.1", true},      {"127.255.1.2", true},  {"10.1.2.3", true},     {"172.16.0.1", true},
        {"172.31.255.255", true}, {"172.32.0.1", false},  {"192.168.4.4", true},  {"169.254.1.1", true},
        {"0.0.0.0", true},        {"100.64.0.1", true},   {"203.0.113.9", false}, {"8.8.8.8", false},
        {"::1", true},            {"::", true},           {"fd00::1", true},      {"fe80::1", true},
        {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"2001:db8::1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(FTPgwIsInternalAddress(Addr(c.address)), c.internal) << c.address;
}

TEST(FTPgwText, PortOnlyToTheClientItself) {
    const FSockAddr client = Addr("127.0.0.5");
    EXPECT_TRUE(FTPgwPortAllowed(client, Ip("127.0.0.5"), 1024));
    EXPECT_TRUE(FTPgwPortAllowed(client, Ip("127.0.0.5"), 65535));
    // 1023 is the last refused port and 1024 the first accepted one, even for the client's own
    // address.
    EXPECT_FALSE(FTPgwPortAllowed(client, Ip("127.0.0.5"), 1023));
    EXPECT_FALSE(FTPgwPortAllowed(client, Ip("127.0.0.5"), 21));
    EXPECT_FALSE(FTPgwPortAllowed(client, Ip("127.0.0.6"), 4000));
    EXPECT_FALSE(FTPgwPortAllowed(client, Ip("10.0.0.5"), 260));
    EXPECT_FALSE(FTPgwPortAllowed(Addr("::1"), Ip("127.0.0.1"), 4000));
}

}  // namespace
