// Errors in the rules and routes of the configuration name the file and the
// line they come from, also when the file is local.conf.

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "support/ServiceProgram.h"

namespace {

std::string UrlRule(const std::string& rule) {
    return "hostname gw.example.test\n<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n" + rule +
           "\n</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n";
}

TEST(RuleErrorsProgram, AccessRuleErrorsNameFileAndLine) {
    struct Case {
        std::string rule;
        std::string message;
    };
    // The leading 100 is the rule's key and ends the option path in the first message. The word
    // after it is read as the command, so in the third case "url" itself is the unknown command.
    const Case cases[] = {
        {"100 deny url", "Missing command or parameters (specified via option 'access/PERMISSIONS/permission_all/URLS/100')"},
        {"100 dney url www.example.com", "unknown command 'dney'"},
        {"100 url www.example.com", "unknown command 'url'"},
    };
    for (const Case& k : cases) {
        InstallTree tree;
        InstallTree::WriteText(tree.dir.path / "conf" / "local.conf", UrlRule(k.rule));
        Child c;
        StartIsolated(&c, "/", false);
        // No signal is sent: the program has to give up by itself, with status 1.
        const int status = c.WaitExit();
        ASSERT_TRUE(WIFEXITED(status)) << c.text;
        EXPECT_EQ(WEXITSTATUS(status), 1) << k.rule << "\n" << c.text;
        // Joined directly to the message, so position and reason must stand together in the
        // output, not merely both appear.
        const std::string where = "Config-file '" + (tree.dir.path / "conf" / "local.conf").string() + "' line 6: ";
        EXPECT_NE(c.text.find(where + k.message), std::string::npos) << k.rule << "\n" << c.text;
    }
}

TEST(RuleErrorsProgram, SmtpRouteErrorFailsTheLoadNamingFileAndLine) {
    InstallTree tree;
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\n<SERVICES>\nsmtp yes\n</SERVICES>\n<SMTP>\n<ROUTES>\n"
                           "000 @example.test simplescan STATIC 127.0.0.1:2526\n"
                           "003 @other.test nosuchsetting STATIC 127.0.0.1:2526\n</ROUTES>\n</SMTP>\n");
    // The route's mail would get no route: the start fails, naming it.
    Child c;
    StartIsolated(&c, "/", false);
    const int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.text;
    EXPECT_NE(c.text.find("Config-file '" + (tree.dir.path / "conf" / "local.conf").string() +
                          "' line 8: not able to load SMTP route 003: scan-settings 'nosuchsetting' not found"),
              std::string::npos)
        << c.text;
}

}  // namespace
