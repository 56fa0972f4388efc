#pragma once
// tests/peers/smtp_sink.py (an aiosmtpd sink that stores every message it
// gets as a .eml file in a directory) on a free port of 127.0.0.1, stopped
// with the object; and the delivery of the mails a send queue holds, as the
// relay's sender does it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "smtp/relay/CSmtpSenderItem.h"
#include "smtp/spool/SpoolFileName.h"

#include "support/SourceDir.h"
#include "core/winport/WinTypes.h"

namespace smtptest {

class Sink {
public:
    explicit Sink(const std::string& directory) {
        int out[2];
        if (pipe(out) != 0) return;
        const std::string script = VxSourcePath("tests/peers/smtp_sink.py");
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(VxPython(), VxPython(), script.c_str(), "0", directory.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The first line says "listening PORT"; the pipe stays open so the
        // sink's later lines never block it.
        std::string line;
        char c;
        while (pid > 0 && line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1)
            line += c;
        if (line.rfind("listening ", 0) == 0) port = static_cast<u16>(std::stoi(line.substr(10)));
        reader = out[0];
    }
    ~Sink() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (reader >= 0) close(reader);
    }
    u16 port = 0;

private:
    pid_t pid = -1;
    int reader = -1;
};

// The start of a python script that reads every mail the sink stored (its
// directory in argv[1]) with python's email package: per mail, head (the
// sink's envelope lines), m (the message) and parts (its leaf parts).
inline constexpr const char kSinkMailLoop[] =
        "import email,sys,glob\n"
        "for path in sorted(glob.glob(sys.argv[1]+'/*.eml')):\n"
        "  data=open(path,'rb').read()\n"
        "  head,_,message=data.partition(b'\\r\\n\\r\\n')\n"
        "  m=email.message_from_bytes(message)\n"
        "  parts=[p for p in m.walk() if not p.is_multipart()]\n";

// The mails waiting in a send queue directory, sorted.
inline std::vector<std::string> QueuedMails(const std::string& queue) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(queue))
        if (e.path().extension() == ".wait") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// Delivers each queued mail once; the last reply code of each.
inline std::vector<u32> DeliverQueued(const std::vector<std::string>& queued) {
    std::vector<u32> codes;
    for (const std::string& path : queued) {
        SpoolFileName name;
        EXPECT_TRUE(name.Parse(std::filesystem::path(path).filename().c_str())) << path;
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        if (fd < 0) continue;
        CSmtpSenderItem item(nullptr, fd, path.c_str(), name);
        FString_G result;
        item.Deliver(result);
        codes.push_back(item.ReplyCode());
    }
    return codes;
}

}  // namespace smtptest
