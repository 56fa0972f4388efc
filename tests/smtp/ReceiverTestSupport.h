#pragma once
// Receiver tests: a spool directory with an SMTP configuration, and SMTP
// sessions with a receiver item over a socket pair (the item sees the peer
// 127.0.0.1, whose name the system knows without asking a name server).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "smtp/receiver/CSmtpReceiverItem.h"
#include "smtp/settings/SmtpSettings.h"
#include "SmtpTestSupport.h"

namespace smtptest {

// Routes of the tests: example.test is greylisted, other.test is not and
// goes elsewhere (its own group).
inline std::string ReceiverConfig(const std::string& receive = "", const std::string& greylistRoute = "") {
    return "<services>\nsmtp yes\n</services>\n<smtp>\n<receive>\n" + receive +
           "</receive>\n<scansettings>\n<Simple>\n</Simple>\n</scansettings>\n<routes>\n"
           "000 @example.test simple static 127.0.0.1:2526 " + greylistRoute + "\n"
           "001 @other.test simple static 127.0.0.1:2527\n</routes>\n</smtp>\n";
}

class ReceiverTest : public SpoolDirTest {
protected:
    void PrepareSnapshot(ConfigSnapshot* snapshot) override {
        snapshot->SetServiceMask(SVC_SMTP);
        snapshot->dirs.store.SetCStr((dir + "/").c_str());
        auto* settings = new SmtpSettings;
        FString_G error;
        settings->Load(snapshot, error);
        snapshot->smtpSettings = settings;
    }
};

// One client connection to a receiver item running on its own thread.
class Session {
public:
    Session() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        fd = fds[0];
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        item = new CSmtpReceiverItem();
        item->Attach(fds[1], htonl(INADDR_LOOPBACK), htons(40000), item->GetStopEvent(), 20000);
        item->Start();
        greeting = ReadReply();
    }
    ~Session() {
        if (fd >= 0) close(fd);
        if (item != nullptr) {
            item->IsStillRunning(30000);
            delete item;
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void Send(const std::string& data) { send(fd, data.data(), data.size(), MSG_NOSIGNAL); }
    std::string ReadLine() {
        std::string line;
        char c;
        while (recv(fd, &c, 1, 0) == 1) {
            if (c == '\n') return line;
            if (c != '\r') line += c;
        }
        return line.empty() ? "<closed>" : line;
    }
    // A whole reply: its lines joined by "|".
    std::string ReadReply() {
        std::string all;
        for (;;) {
            std::string line = ReadLine();
            all += (all.empty() ? "" : "|") + line;
            if (line.size() < 4 || line[3] != '-') return all;
        }
    }
    std::string Ask(const std::string& command) {
        Send(command + "\r\n");
        return ReadReply();
    }
    // Ends the session and waits for the item's thread.
    void Finish() {
        if (fd >= 0) close(fd);
        fd = -1;
        if (item != nullptr) item->IsStillRunning(30000);
    }

    int fd = -1;
    CSmtpReceiverItem* item = nullptr;
    std::string greeting;
};

}  // namespace smtptest
