// The updater's settings, installation root and cache clean-up, run
// in-process in a scratch installation (the working directory is switched
// to it for each test and back afterwards).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "updater/AutoUpdate.h"
#include "updater/UpdaterMain.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
    fs::path dir;
    char previous[PATH_MAX] = {};
    Scratch() {
        char pattern[] = "/tmp/vx_upd_XXXXXX";
        dir = mkdtemp(pattern);
        fs::create_directories(dir / "conf");
        if (getcwd(previous, sizeof previous) == nullptr) previous[0] = 0;
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~Scratch() {
        if (previous[0] != 0 && chdir(previous) != 0) ADD_FAILURE() << "cannot return to " << previous;
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    void Config(const std::string& text) const { std::ofstream(dir / "conf" / "vigilox.conf") << text; }
};

// Runs the settings step with the options; false when it failed.
bool Settings(CAutoUpdate* update, std::vector<std::string> options) {
    std::vector<char*> argv;
    for (std::string& o : options) argv.push_back(o.data());
    return update->InitUpdater(static_cast<int>(argv.size()), argv.data());
}

TEST(AutoUpdateSettings, ProxyChoices) {
    struct Case {
        const char* config;
        const char* host;
        u16 port;
        const char* user;
    } cases[] = {
        // The proxy of the internet section, its port read as hexadecimal.
        {"<internet>\n<proxy>\nhttp_host px.example\nhttp_port 0x1F90\nauth_user u\n</proxy>\n</internet>\n",
         "px.example", 8080, "u"},
        // useproxy "no": no proxy, whatever the internet section says.
        {"<autoupdate>\nuseproxy no\n</autoupdate>\n<internet>\n<proxy>\nhttp_host px.example\n</proxy>\n</internet>\n",
         "", 0, ""},
        // useproxy YES with the configured proxy port of the internet section.
        {"<autoupdate>\nuseproxy YES\nproxyserver up.example\nproxyuser a\n</autoupdate>\n"
         "<internet>\n<proxy>\nhttp_port 3128\n</proxy>\n</internet>\n",
         "up.example", 3128, "a"},
        // A port written with the server.
        {"<autoupdate>\nuseproxy yes\nproxyserver up.example:8888\n</autoupdate>\n", "up.example", 8888, ""},
        {"<autoupdate>\nuseproxy yes\nproxyserver up.example\n</autoupdate>\n", "up.example", 8080, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        Scratch s;
        s.Config(c.config);
        CAutoUpdate update;
        ASSERT_TRUE(Settings(&update, {})) << "case " << n;
        EXPECT_STREQ(update.Request().proxyHost, c.host) << "case " << n;
        if (c.host[0] != 0) {
            EXPECT_EQ(update.Request().port, c.port) << "case " << n;
        }
        EXPECT_STREQ(update.Request().proxyUser, c.user) << "case " << n;
        n++;
    }
}

TEST(AutoUpdateSettings, FailuresAndModes) {
    {
        Scratch s;
        s.Config("<autoupdate>\nuseproxy yes\n</autoupdate>\n");
        CAutoUpdate update;
        EXPECT_FALSE(Settings(&update, {}));
    }
    {
        // A configured storage mode wins over the command line.
        Scratch s;
        s.Config("<autoupdate>\nmode fs_client\nfs_path /srv/store\n</autoupdate>\n");
        CAutoUpdate update;
        ASSERT_TRUE(Settings(&update, {"-mode", "normal"}));
        EXPECT_EQ(update.Mode(), kModeClient);
    }
    {
        Scratch s;
        s.Config("<autoupdate>\nmode fs_server\n</autoupdate>\n");
        CAutoUpdate update;
        EXPECT_FALSE(Settings(&update, {}));
    }
    {
        Scratch s;
        s.Config("");
        CAutoUpdate update;
        EXPECT_FALSE(Settings(&update, {"-forceproduct"}));
    }
    {
        // The remote-manager port and the binary update mode.
        Scratch s;
        s.Config("<remotemanager>\nport 2000\n</remotemanager>\n<autoupdate>\nbinaryupdate MODULESONLY\n</autoupdate>\n");
        CAutoUpdate update;
        ASSERT_TRUE(Settings(&update, {}));
        EXPECT_EQ(update.RemoteManagerPort(), 2000);
        EXPECT_EQ(update.BinaryMode(), kBinaryModulesOnly);
        // Without the file's "autoupdate" section the state file starts one.
        std::ifstream in(s.dir / "update" / "update.data");
        std::string state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(state.find("<autoupdate>"), std::string::npos) << state;
        EXPECT_NE(state.find("successful no"), std::string::npos) << state;
    }
    {
        Scratch s;
        CAutoUpdate update;
        ASSERT_TRUE(Settings(&update, {}));
        EXPECT_EQ(update.RemoteManagerPort(), 15639);
        EXPECT_EQ(update.BinaryMode(), kBinaryYes);
    }
}

TEST(AutoUpdateCache, CleanUpKeepsCurrentFiles) {
    Scratch s;
    // An installed database of build 150.
    fs::create_directories(s.dir / "zorvekq7");
    std::ofstream(s.dir / "db.list") << "version 150\ndate 2026-01-01 00:00:00\n";
    ASSERT_EQ(std::system((std::string(VX_Q7_TOOL) + " build '" + (s.dir / "db.list").string() + "' '" +
                           (s.dir / "zorvekq7" / "Q7Sigs.vdb").string() + "' >/dev/null").c_str()),
              0);
    CAutoUpdate update;
    ASSERT_TRUE(Settings(&update, {}));
    ASSERT_EQ(update.Installed().vdbBuild, 150u);
    // Older database files go, newer ones and their signatures stay; the
    // product id's saved info stays; files of no known name go.
    const std::string product = update.ProductId();
    const std::vector<std::pair<std::string, bool>> files = {
        {product, true},
        {"q7sigs000000100.vdb", false},
        {"q7sigs000000100.vdb.sig", false},
        {"q7sigs000000200.vdb", true},
        {"q7sigs000000200.vdb.sig", true},
        {"Q7SIGS000000200-000000150.diff", true},
        {"antispam000000003.sdb", true},
        {"stray.bin", false},
        {"zzz000000001.full", false},
    };
    for (const auto& f : files) std::ofstream(s.dir / "update" / "cache" / f.first) << "x";
    update.CleanUpdateCache();
    for (const auto& f : files)
        EXPECT_EQ(fs::exists(s.dir / "update" / "cache" / f.first), f.second) << f.first;
}

TEST(UpdaterMain, InstallRoot) {
    struct Case {
        const char* program;
        bool staged;
        const char* root;
    } cases[] = {
        {"/opt/vx/bin/vxupdate_l64", false, "/opt/vx/"},
        {"/opt/vx/BIN/vxupdate_l64", false, "/opt/vx/"},
        {"/opt/vx/tools/vxupdate_l64", false, "/opt/vx/tools/"},
        {"/opt/vx/update/newupdate_l64", true, "/opt/vx/"},
        {"/opt/vx/update/newupdate_l64", false, "/opt/vx/update/"},
    };
    for (const Case& c : cases) {
        char out[4096];
        InstallRootOf(c.program, c.staged, out, sizeof out);
        EXPECT_STREQ(out, c.root) << c.program;
    }
}

} // namespace
