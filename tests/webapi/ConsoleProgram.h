/*
 * Starts the built service from a temporary installation with four accounts and drives its web API
 * through curl. WritersService edits the configuration, fills the password store and launches the
 * process; Console then sends requests for that process and keeps a cookie per user. Start has to
 * succeed before a Console is made from the child's pid, and a user has to log in before its other
 * calls carry a session.
 */
#pragma once
// The built service with several administrators, through its web API with
// curl: the installation, and a console that keeps one cookie per user.

#include <fstream>
#include <map>

#include "WebApiProgram.h"

namespace {

// Binary mode keeps CR LF as it is on disk. A file that can't be opened gives an empty string, the
// same as an empty file.
std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// root, admin2 and admin3 with the write right and viewer with the read
// right, all with kPassword in the store.
struct WritersService {
    InstallTree tree;
    Child child;
    bool isolated = false;
    // Built from tree, so it must stay declared after it.
    fs::path conf = tree.dir.path / "conf" / "vigilox.conf";

    bool Start() {
        std::string text = tree.Read("conf/vigilox.conf");
        // The new sections go in front of this one, at the same depth. The search includes tab and
        // CR LF, so a text with other line ends makes Start fail.
        const size_t root = text.find("\t<USER_ROOT>\r\n");
        if (root == std::string::npos) return false;
        text.insert(root,
                    "\t<USER_ADMIN2>\r\n\t\tAUTH system\r\n\t\tRIGHTS read write\r\n\t</USER_ADMIN2>\r\n"
                    "\t<USER_ADMIN3>\r\n\t\tAUTH system\r\n\t\tRIGHTS read write\r\n\t</USER_ADMIN3>\r\n"
                    "\t<USER_VIEWER>\r\n\t\tAUTH system\r\n\t\tRIGHTS read\r\n\t</USER_VIEWER>\r\n");
        InstallTree::WriteText(conf, text);
        {
            // The inner block ends the store's life before the service starts on the same
            // directory.
            InternalUserStore store;
            store.SetDirectory((tree.dir.path / "conf/").c_str());
            for (const char* user : {"root", "admin2", "admin3", "viewer"})
                if (!store.SetPassword(user, kPassword)) return false;
        }
        StartIsolated(&child, "/", false);
        if (!child.WaitFor("Remote-Manager listening on 127.0.0.1:15639")) return false;
        const std::string pid = std::to_string(child.pid);
        // Differing namespace links mean that the child has a network of its own. Only then is
        // port 443 waited for; without isolation Start returns true with no word on the web API,
        // so callers have to look at isolated.
        isolated = fs::read_symlink("/proc/self/ns/net") != fs::read_symlink("/proc/" + pid + "/ns/net");
        return !isolated || child.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443");
    }
    ~WritersService() {
        // kill with 0 or a negative pid would reach whole process groups, so a child that never
        // started is skipped. The wait ends the process before the members, and with them the
        // installation tree, are destroyed.
        if (child.pid > 0) {
            kill(child.pid, SIGTERM);
            child.WaitExit();
        }
    }
};

// The web API of the service as the test's administrators.
struct Console {
    Console(pid_t servicePid, fs::path scratchFile) : pid(servicePid), scratch(std::move(scratchFile)) {}
    pid_t pid;
    fs::path scratch;
    std::map<std::string, std::string> cookies;
    const std::string base = "https://127.0.0.1:443";

    std::string LogIn(const std::string& user) {
        // The form is joined without URL encoding, so user names must not contain characters such
        // as & or =.
        const HttpAnswer a = Curl(pid, {"-d", "username=" + user + "&password=" + kPassword, base + "/api/login"});
        cookies[user] = CookieOf(a);
        EXPECT_FALSE(cookies[user].empty()) << user << "\n" << a.head;
        return a.body;
    }
    HttpAnswer Json(const std::string& user, const std::string& path, const std::string& body) {
        // The look-up adds an empty cookie for a user who has not logged in, so such a request is
        // still sent, just without a session.
        return Curl(pid, {"-b", cookies[user], "-H", "Content-Type: application/json", "--data-binary", body,
                          base + path});
    }
    HttpAnswer Save(const std::string& user, const std::string& body) { return Json(user, "/api/config/wccp", body); }
    HttpAnswer Commit(const std::string& user) { return Json(user, "/api/info/config/commit", "{}"); }
    // The cookie stays in the map, so later calls of this user still send the one that was logged
    // out.
    HttpAnswer LogOut(const std::string& user) { return Json(user, "/api/logout", "{}"); }
    HttpAnswer Get(const std::string& user, const std::string& path) { return Curl(pid, {"-b", cookies[user], base + path}); }
    HttpAnswer Download(const std::string& user) { return Curl(pid, {"-b", cookies[user], base + "/api/info/config"}); }
    HttpAnswer Upload(const std::string& user, const std::string& bytes) {
        // The temporary stream is destroyed at the end of this statement, which writes and closes
        // the file before curl reads it. The file is overwritten by each upload, and --data-binary
        // keeps its line ends.
        std::ofstream(scratch, std::ios::binary) << bytes;
        return Curl(pid, {"-b", cookies[user], "-H", "Content-Type: text/plain", "-H", "X-Requested-With: XMLHttpRequest",
                          "--data-binary", "@" + scratch.string(), base + "/api/info/config"});
    }
};

const char kActive[] = "HTTP/1.1 231 Configuration is active";
const char kNotApplied[] = "HTTP/1.1 530 Configuration not applied";

}  // namespace
