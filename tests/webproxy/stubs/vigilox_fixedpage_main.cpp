// vigilox_l64 for tests, with a stand-in request decision that answers
// every request with one fixed page. It serves the HTTP listener end to end
// before the real decision exists; the shipped program has no such stage.

#include <string.h>

#include "service/main/CommandLine.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HttpRequestStages.h"

namespace {

i32 FixedPage(HTTPgw& gateway, char* requestLine) {
    gateway.ReadRequestHeader();
    gateway.requestLog.hostName.AssignCStr(gateway.request.headers.host.CStr());
    gateway.requestLog.statusLine.AssignCStr("200 OK");
    gateway.requestLog.SetResultText("fixed page");
    static const char kPage[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nfixed page\n";
    gateway.WriteToClient(kPage, sizeof kPage - 1);
    return strstr(requestLine, " /close ") != nullptr ? kRequestAnsweredClose : kRequestAnswered;
}

struct Binding {
    Binding() { g_httpRequestStages.decide = FixedPage; }
};

Binding g_binding;

}  // namespace

int main(int argc, char** argv) { return VigiloxMain(argc, argv); }
