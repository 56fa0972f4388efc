// The transparent-proxy toggle of the reserved host ("/_tproxy_toggle"):
// switches source spoofing off for the calling client, or on again. Only
// the admin addresses of the settings may use it.

#include "net/socket/FNetwork.h"
#include "webproxy/FrontEndAddresses.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HttpRequestStages.h"

i32 HTTPgw::TproxyToggle() {
    if (!SettingListsPeer(Snapshot(), kTproxyToggleAdminsKey, m_connection->clientSocket->GetPeer())) {
        requestLog.SetResultText("tproxy_toggle refused");
        WriteSimpleAnswer("403 Forbidden", "The transparent-proxy toggle is not allowed from this address.", false);
        return kRequestAnswered;
    }
    const u32 client = m_connection->info.clientAddress.GetIPv4();
    FString_G text;
    if (client == GetSpoofingOffClient()) {
        text.AssignCStr("TPROXY is enabled.\r\n");
        SetSpoofingOffClient(0);
    } else {
        text.Format("TPROXY is disable for client-ip %08x\r\n", client);
        SetSpoofingOffClient(client);
    }
    FString_G answer;
    answer.Format(
        "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nCache-Control: no-cache, no-store\r\nContent-Type: "
        "text/plain\r\nContent-Length: %u\r\n\r\n",
        text.Length());
    answer.Append(text.Data(), text.Length());
    requestLog.statusLine.AssignCStr("200 OK");
    requestLog.SetResultText("tproxy_toggle");
    WriteToClient(answer.Data(), answer.Length());
    return kRequestAnswered;
}
