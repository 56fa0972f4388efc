// STATS (the connection counters) and SNMP (the service's statistics lines,
// here or on a cluster member).

#include <string.h>
#include <strings.h>

#include "config/ConfigSnapshot.h"
#include "remotemgr/RemoteManagerClient.h"
#include "remotemgr/commands/ServiceCommands.h"
#include "service/main/Main.h"
#include "service/stats/ConnectionStats.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamBuf.h"

namespace RemoteManagerCommands {

namespace {

// A memory stream for one answer's text.
class TextStream : public CMyStreamBuf {
public:
    TextStream() : CMyStreamBuf(0, kUnlimited, kReadBuffer, 65536, 0) {}
};

// True when host is one of the configured cluster members (cluster/members,
// addresses separated by commas or blanks) and the cluster is enabled.
bool IsClusterMember(const char* host) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    CCfgTree* cluster = snapshot != nullptr ? snapshot->GetSubTree("cluster") : nullptr;
    bool found = false;
    if (cluster != nullptr && cluster->GetBool("enable", false)) {
        const char* members = cluster->GetString("members", "");
        const size_t length = strlen(host);
        for (const char* p = members; *p != 0 && !found;) {
            p += strspn(p, ", \t");
            const size_t word = strcspn(p, ", \t");
            found = word != 0 && word == length && strncmp(p, host, length) == 0;
            p += word;
        }
    }
    ConfigSnapshot::ReleaseRef(snapshot);
    return found;
}

}  // namespace

bool cmd_STATS(RemoteManager& s, tRequest& request, tResponse& response) {
    const bool tree = request.head != nullptr && strcasecmp(request.head->Text(), "cfgtree") == 0;
    FString_G text;
    ConnectionStats::Print(text, tree);
    TextStream stream;
    stream.Append(text.Data(), text.Length());
    if (!(tree ? s.SendTree(&stream) : s.SendText(&stream))) return false;
    response.Set(230, "Transfer complete");
    return true;
}

bool cmd_SNMP(RemoteManager& s, tRequest& request, tResponse& response) {
    TextStream stream;
    if (request.head == nullptr) {
        FString_G text;
        g_main.WriteSnmpValues(text);
        stream.Append(text.Data(), text.Length());
    } else {
        const char* host = request.head->Text();
        // Only the members of this cluster are asked: the word must not
        // make the service connect wherever a client says.
        if (!IsClusterMember(host)) {
            response.Set(530, "Host is not a cluster member");
            return true;
        }
        RemoteManagerClient client(host);
        FString_G error;
        if (!client.Snmp(&stream, error)) {
            response.Set(530, error.CStr());
            return true;
        }
        stream.Seek(0, 0);
    }
    if (!s.SendText(&stream)) return false;
    response.Set(230, "Transfer complete");
    return true;
}

}  // namespace RemoteManagerCommands
