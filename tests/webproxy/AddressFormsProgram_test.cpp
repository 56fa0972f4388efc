// Block lists against the forms in which the resolver reads an address: the
// shipped service program in a network namespace of its own, joined by a
// veth pair (10.77.0.1) to a second one where the python origin listens on
// 10.77.0.2, a private address the proxy reaches without a rule. Nothing
// leaves the two namespaces.

#include "ProxyWithOrigin.h"
#include "support/NetNamespace.h"

namespace {

const bool g_programSet = (g_program = VX_PROGRAM_PATH, true);

int StatusOf(const std::string& text) {
    if (text.compare(0, 5, "HTTP/") != 0 || text.size() < 12) return 0;
    return atoi(text.c_str() + 9);
}

TEST(AddressFormsProgram, EveryFormOfADeniedAddressIsRefused) {
    ProxyWithOrigin proxy(
        "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n100 deny url http://10.77.0.2/blockme\n"
        "101 deny url http://blocked.example\n</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    Namespace far;
    if (!far.Make()) GTEST_SKIP() << "network namespaces cannot be made here";
    const pid_t near = proxy.program.pid;
    const auto in = [](pid_t pid, std::vector<std::string> argv) { return RunIn(pid, std::move(argv)).first == 0; };
    if (!in(near, {"ip", "link", "add", "vxa", "type", "veth", "peer", "name", "vxb", "netns",
                   std::to_string(far.holder.pid)}) ||
        !in(near, {"ip", "addr", "add", "10.77.0.1/24", "dev", "vxa"}) || !in(near, {"ip", "link", "set", "vxa", "up"}) ||
        !far.Run({"ip", "addr", "add", "10.77.0.2/24", "dev", "vxb"}) || !far.Run({"ip", "link", "set", "vxb", "up"}))
        GTEST_SKIP() << "no veth pair between the namespaces";
    Child origin;
    StartInNamespaceOf(&origin, far.holder.pid,
                       {"python3", std::string(VxSourceDir()) + "/tests/peers/http_origin.py", "18080",
                        proxy.files.string(), "10.77.0.2"});
    struct StopOrigin {
        Child& origin;
        ~StopOrigin() {
            kill(origin.pid, SIGTERM);
            origin.WaitExit();
        }
    } stopOrigin{origin};
    ASSERT_TRUE(origin.WaitFor("listening", 30)) << origin.text;

    const auto get = [&](const std::string& url) {
        return proxy.Raw("GET " + url + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    };
    // The origin is reached: what is not denied passes, in any form.
    for (const char* url : {"http://10.77.0.2:18080/files/hello", "http://0x0a4d0002:18080/files/hello"}) {
        const std::string answer = get(url);
        EXPECT_EQ(StatusOf(answer), 200) << url << "\n" << answer.substr(0, 300);
    }
    const struct {
        const char* url;
        int status;
    } cases[] = {
        {"http://10.77.0.2:18080/blockme", 403},
        {"http://0x0a4d0002:18080/blockme", 403},
        {"http://172818434:18080/blockme", 403},
        {"http://012.0115.0.02:18080/blockme", 403},
        {"http://10.77.2:18080/blockme", 403},
        {"http://10.77.0.2.:18080/blockme", 403},
        {"http://[::ffff:10.77.0.2]:18080/blockme", 403},
        {"http://[::ffff:a4d:2]:18080/blockme", 403},
        // Brackets hold IPv6 literals only.
        {"http://[10.77.0.2]:18080/blockme", 400},
        {"http://[blocked.example]/x", 400},
        {"http://blocked.example/x", 403},
    };
    for (const auto& c : cases) {
        const std::string answer = get(c.url);
        EXPECT_EQ(StatusOf(answer), c.status) << c.url << "\n" << answer.substr(0, 300);
    }
}

}  // namespace
