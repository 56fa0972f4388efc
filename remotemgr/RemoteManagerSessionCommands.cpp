// The commands that shape a session (GUIVERSION, TMGVERSION, WEBAPI,
// STARTTLS, QUIT), NOOP and READ CONFIG (secrets masked for accounts
// without the write right).

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "config/ConfigSnapshot.h"
#include "config/DefaultConfig.h"
#include "config/SecretRedaction.h"
#include "remotemgr/RemoteManager.h"
#include "remotemgr/RemoteManagerServer.h"
#include "remotemgr/RemoteManagerSettings.h"
#include "remotemgr/commands/CommandHelpers.h"
#include "service/config/FConfigManager.h"
#include "core/winport/ThreadClock.h"
#include "service/log/FZvLogD.h"
#include "streams/store/CInfoStore.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"
#include "streams/version/ModuleVersion.h"

bool RemoteManager::cmd_GUIVERSION(RemoteManager& s, tRequest& request, tResponse& response) {
    FString_G word;
    if (!TakeWord(request, word)) {
        response.Set(501, kSyntaxError);
        return true;
    }
    s.m_version = static_cast<i32>(VersionToNumber(word.CStr()));
    response.AddWord(kProtocolVersion);
    if (static_cast<u32>(s.m_version) / 1000 == VersionToNumber(kProtocolVersion) / 1000) {
        response.Set(231, "is compatible");
        s.m_privileges = kPrivGui;
    } else {
        response.Set(531, "required");
    }
    return true;
}

bool RemoteManager::cmd_TMGVERSION(RemoteManager& s, tRequest& request, tResponse& response) {
    FString_G word;
    if (!TakeWord(request, word)) {
        response.Set(501, kSyntaxError);
        return true;
    }
    s.m_version = static_cast<i32>(VersionToNumber(word.CStr()));
    response.AddWord(word.CStr());
    response.Set(231, "is compatible");
    s.m_privileges = kPrivTmg;
    return true;
}

bool RemoteManager::cmd_WEBAPI(RemoteManager& s, tRequest& request, tResponse& response) {
    // Claiming another client's address is the web API's privilege alone:
    // only a registered connection from this very process may do it.
    if (!s.m_ownProcess || !s.m_provenLocal) {
        response.Set(501, kNoPrivileges);
        return true;
    }
    FString_G word;
    u32 address = 0;
    if (!TakeWord(request, word) || !ParseDottedIPv4(word.CStr(), word.Length(), &address) || address == 0) {
        response.Set(501, kSyntaxError);
        return true;
    }
    s.SetClientAddress(address);
    // What the web API's client proved on this host: its failed logins
    // are throttled apart from those of the service's own users.
    s.m_unprovenKey[0] = 0;
    FString_G proof;
    if (TakeWord(request, proof)) {
        FString_G uid;
        if (proof.Equals("unproven") && request.head == nullptr) {
            s.SetLocalThrottleKey(false, 0);
        } else if (proof.Equals("uid") && TakeWord(request, uid) && request.head == nullptr &&
                   uid.Length() != 0 && uid.Length() <= 10 && strspn(uid.CStr(), "0123456789") == uid.Length() &&
                   strtoull(uid.CStr(), nullptr, 10) <= 0xFFFFFFFFull) {
            s.SetLocalThrottleKey(true, static_cast<u32>(strtoull(uid.CStr(), nullptr, 10)));
        } else {
            response.Set(501, kSyntaxError);
            return true;
        }
    }
    s.m_version = 0;
    response.Set(231, "is compatible");
    s.m_privileges = kPrivGui;
    return true;
}

bool RemoteManager::cmd_STARTTLS(RemoteManager& s, tRequest&, tResponse& response) {
    if (s.m_connection.IsTlsActive()) {
        response.Set(501, kSyntaxError);
        return true;
    }
    response.Set(220, "Ready to start TLS");
    if (!response.Send(&s.m_connection, s.m_line)) return false;
    // The identity comes from the certificate store of the configuration:
    // "remotemanager" when the administrator installed one, else the web
    // API's; both offer forward-secret AEAD suites only.
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    SSL_CTX* context = nullptr;
    if (snapshot != nullptr && snapshot->certificates != nullptr) {
        context = snapshot->certificates->Find("remotemanager");
        if (context == nullptr) context = snapshot->certificates->GetWebApiContext();
    }
    bool ok = context != nullptr && s.m_connection.StartTls(false, context, false);
    ConfigSnapshot::ReleaseRef(snapshot);
    if (!ok) {
        // A peer that fails its handshakes on purpose, thousands of times a
        // second, costs a line a minute.
        Server::Get().GetLimits().LogRefusal(
            s.m_clientAddress, context == nullptr ? "STARTTLS: no server certificate" : "STARTTLS: handshake failed",
            static_cast<u32>(time32(nullptr)));
        return false;
    }
    s.SetPeerPrivileges();
    return true;
}

bool RemoteManager::cmd_QUIT(RemoteManager&, tRequest&, tResponse&) { return false; }

bool RemoteManager::cmd_NOOP(RemoteManager&, tRequest&, tResponse& response) {
    response.AddNumber(g_infoStore.ChangeCount());
    response.Set(231, "OK");
    return true;
}

bool RemoteManager::cmd_READ_CONFIG(RemoteManager& s, tRequest& request, tResponse& response) {
    if (request.head != nullptr && strcasecmp(request.head->Text(), "defaults") == 0) {
        response.Set(230, "Configuration is default");
        CMyStreamBuf text(0, CMyStreamBuf::kUnlimited, CMyStream::kReadBuffer, 65536, 0);
        text.Append(g_defaultConfigText, g_defaultConfigLength);
        return s.SendTree(&text);
    }
    FConfigManager* manager = FConfigManager::GetInstance();
    CMyStreamHandle file(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
    if (manager == nullptr || !file.OpenSequentialRead(manager->GetConfigFileName())) {
        response.Set(530, "Error opening configuration file");
        return true;
    }
    if ((s.m_privileges & kPrivWriteRight) != 0) {
        ReportConfigurationState(response);
        return s.SendTree(&file);
    }
    // Without the write right every secret goes out masked, as from the
    // web API.
    CMyStreamBuf masked(0, CMyStreamBuf::kUnlimited, CMyStream::kReadBuffer, 65536, 0);
    if (!CopyRedactedConfig(&file, &masked)) {
        response.Set(530, "Error opening configuration file");
        return true;
    }
    masked.Seek(0, 0);
    ReportConfigurationState(response);
    return s.SendTree(&masked);
}
