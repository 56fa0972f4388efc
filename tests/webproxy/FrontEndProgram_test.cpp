// The shipped service program with a listed front end, in a network
// namespace of its own: the python fake front end (fake_front_end.py,
// scenario "program") pairs its two connections and runs requests through
// the real decision and download pipeline, which asks it for a scan and
// leaves a long unscannable body to it (skip).

#include <stdio.h>
#include <sys/wait.h>

#include "support/ServiceProgram.h"

namespace {

std::string FrontEndFindAndRead(const fs::path& root, const std::string& name) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename() != name) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    return "";
}

TEST(FrontEndProgram, ScanAndSkipThroughTheRealStages) {
    InstallTree tree;
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                           "<HTTP_PROXY>\nfrontend_addresses 127.0.0.1\n</HTTP_PROXY>\n");
    Child program;
    ::Start(&program, {"-run"}, "/", false, [] { LoopbackNamespace(false); });
    ASSERT_TRUE(program.WaitFor("Service HTTP listening on 0.0.0.0:8080")) << program.text;

    // The front end runs in the program's namespace (a child forked by a
    // thread that joined it).
    std::string output;
    int status = -1;
    InNamespaceOf(program.pid, [&] {
        const std::string command =
            "python3 " + VxSourcePath("tests/webproxy/fake_front_end.py") + " program 8080 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) != 0;) output.append(buffer, n);
        status = pclose(pipe);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("PASS program"), std::string::npos) << output;

    kill(program.pid, SIGTERM);
    const int exit = program.WaitExit();
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << program.text;
    const std::string log = FrontEndFindAndRead(tree.dir.path / "log", "proxy.log");
    EXPECT_NE(log.find("[isa-tproxy:Sales Team] http 127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET http://example.test/doc.pdf HTTP/1.1\" \"200 OK\""), std::string::npos) << log;
    // The skipped answer is logged as the one the front end delivered.
    EXPECT_NE(log.find("\"GET http://example.test/big.bin HTTP/1.1\" \"200 OK\""), std::string::npos) << log;
}

}  // namespace
