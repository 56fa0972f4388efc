// The FTP proxy's access decision before the upstream login: the network
// rules and the permission set's rules evaluated for the client and the
// target, and the refusal of loopback and private targets that no rule
// names. Also the "$" parameter line, taken only from listed front ends.

#include <netdb.h>

#include "access/acl/ACLobject.h"
#include "config/ConfigSnapshot.h"
#include "net/httpproto/FtpMatchPath.h"
#include "net/httpproto/HttpText.h"
#include "net/socket/AddressScope.h"
#include "net/socket/HostLookup.h"
#include "scan/pipeline/CacheSession.h"
#include "service/log/FZvLogD.h"
#include "service/log/RefusalLog.h"
#include "webproxy/FTPgw.h"
#include "webproxy/FTPgwRelayNames.h"
#include "webproxy/FTPgwText.h"
#include "webproxy/FrontEndAddresses.h"
#include "webproxy/FrontEndWords.h"
#include "webproxy/HttpTunnelTarget.h"

namespace {

constexpr u32 kResolveTimeoutMs = 10000;
constexpr u32 kMaxQuestions = 32;

// The target's addresses: the first one in first, internal set when any of
// them is loopback or private, own when any is the gateway itself,
// loopback or link-local. False when the name does not resolve.
bool ResolveTarget(const char* host, FSockAddr& first, bool& internal, bool& own) {
    addrinfo* list = nullptr;
    if (ResolveHostWithin(host, kResolveTimeoutMs, &list) != 0 || list == nullptr) return false;
    internal = false;
    own = false;
    first.Clear();
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        FSockAddr address;
        address.SetFromSystem(a->ai_addr, a->ai_addrlen);
        if (address.IsEmpty()) continue;
        if (first.IsEmpty()) first = address;
        if (FTPgwIsInternalAddress(address)) internal = true;
        if (IsGatewayLocalAddress(address)) own = true;
    }
    freeaddrinfo(list);
    return !first.IsEmpty();
}

}  // namespace

bool FTPgw::TakeFrontEndLine(const char* line) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    const bool listed = SettingListsPeer(snapshot, kFrontEndAddressesKey, m_connection->clientSocket->GetPeer());
    ConfigSnapshot::ReleaseRef(snapshot);
    if (!listed) return false;
    ParseFrontEndParameters(m_connection->info, line);
    return true;
}

i32 FTPgw::EvaluateRules(const FSockAddr& target, const DetectedContentType* type, bool* askedType, bool* named) {
    ConnectionInfo& info = m_connection->info;
    const bool serverKnown = !info.serverAddress.IsEmpty();
    AccessControlContext& context = m_accessControl;
    context.connection = &info;
    context.Reset();
    context.request = &request;
    FString_G noAgent;
    noAgent.CStr();
    static const DetectedContentType kNoType{};
    i32 verdict = kVerdictDeny;
    for (u32 asked = 0; asked < kMaxQuestions; ++asked) {
        verdict = context.Evaluate();
        if (verdict == kVerdictAllow || verdict == kVerdictDeny) break;
        if (verdict == kAskRequest) {
            context.request = &request;
        } else if (verdict == kAskServerAddress) {
            // Known for the rules only while they are evaluated: the USER
            // step reads an empty server address as an explicit connection.
            info.SetServerAddress(target);
        } else if (verdict == kAskUserAgent) {
            context.userAgent = &noAgent;
        } else if (verdict == kAskCategories) {
            context.categories.SetNone();
        } else if (verdict == kAskCountry) {
            context.countries.Set(0);
        } else if (verdict == kAskContinent) {
            context.continents.Set(0);
        } else if (verdict == kAskFileName || verdict == kAskContentType) {
            // Before a download: no file; for a download, its name and the
            // type detected from its first bytes.
            FString name;
            if (type != nullptr) request.GetUrlFileName(name);
            context.SetFileName(name.CStr());
            if (verdict == kAskContentType) context.contentTypes = type != nullptr ? type : &kNoType;
            *askedType = true;
        } else {
            // Proxy credentials and lock pages need a browser: an FTP
            // client can give neither.
            verdict = kVerdictDeny;
            break;
        }
    }
    const FAccessControl::ACLobject* check = context.FindCheck();
    *named = check != nullptr && check->NeedsDestination();
    context.userAgent = nullptr;
    context.contentTypes = nullptr;
    if (!serverKnown) info.serverAddress.Clear();
    return verdict;
}

bool FTPgw::DownloadAllowed(Cache::Session& session) {
    if (!m_rulesNeedType) return true;
    m_contentType.Set(session.fileType, session.responseFields.contentType);
    bool askedType = false, named = false;
    if (EvaluateRules(m_target, m_contentType.Get(), &askedType, &named) == kVerdictAllow) return true;
    Log("Download of %s denied by the rules", request.path.CStr());
    requestLog.SetDenyReason("URL-Filter:-");
    requestLog.httpState = "BLOCKED_CONTENTTYPE";
    return false;
}

bool FTPgw::CheckAccess(FString& refusal) {
    ConnectionInfo& info = m_connection->info;
    FSockAddr target;
    bool internal = false;
    bool own = false;
    const bool serverKnown = !info.serverAddress.IsEmpty();
    if (serverKnown) {
        target = info.serverAddress;
        internal = FTPgwIsInternalAddress(target);
        own = IsGatewayLocalAddress(target);
    } else if (!ResolveTarget(request.host.CStr(), target, internal, own)) {
        Log("Cannot resolve '%s'", request.host.CStr());
        refusal.AssignCStr("Unknown host.");
        return false;
    }

    // URL rules match the login's target as "ftp://host:port/"; rules on
    // the file name or content type are evaluated again for each download.
    if (request.path.IsEmpty()) request.path.AssignCStr("/");
    bool named = false;
    m_rulesNeedType = false;
    const i32 verdict = EvaluateRules(target, nullptr, &m_rulesNeedType, &named);
    m_target = target;

    FString_G where = target.ToString();
    if (verdict != kVerdictAllow) {
        Log("Access to %s:%u denied by the rules", where.CStr(), static_cast<unsigned>(request.port));
        refusal.AssignCStr("Access denied by the proxy's rules.");
        return false;
    }
    // A rule that names the target opens the private networks; only one
    // that names the gateway's own, loopback or link-local address
    // literally with its port opens that, as on the HTTP proxy. The
    // upstream connect resolves the name again: it must not lead to an
    // internal address that this check did not see.
    const bool literal = FindTunnelTargetPermission(m_accessControl, request).privateTarget;
    request.targetScope = literal ? TargetScope::kAny : named ? TargetScope::kNotGatewayLocal : TargetScope::kPublicOnly;
    if ((internal && !named) || (own && !literal)) {
        Log("Access to internal address %s refused: no rule names it", where.CStr());
        FString_G client = info.clientAddress.ToString();
        LogTargetRefusal(g_zvlogProxy, "FTP proxy: %s refused %s (%s:%u): %s", client.CStr(), request.host.CStr(),
                         where.CStr(), static_cast<unsigned>(request.port),
                         own ? "the gateway's own, loopback or link-local address, named by no rule literally with its port"
                             : "a private address that no rule names");
        refusal.AssignCStr("Access to this server is not allowed.");
        return false;
    }
    return true;
}

void FTPgw::SetMatchPaths(const FString& path, bool tree) {
    NormalizeUrlPath(path, request.matchPath);
    NormalizeUrlPath(path, request.separatorMatchPath, true);
    MatchFtpPathAsDirectory(request);
    // A server that expands wildcards may reach any name that begins with
    // the text before the first one.
    const bool wildcard = FTPgwCutAtWildcard(request.matchPath, tree);
    FTPgwCutAtWildcard(request.separatorMatchPath, tree);
    request.pathStandsForTree = tree || wildcard;
    if (request.separatorMatchPath.Compare(request.matchPath.Data(), request.matchPath.Length()) == 0)
        request.separatorMatchPath.Empty();
}

bool FTPgw::PathAllowed(const FString* relayed, bool tree) {
    // "x/../blockme", "//blockme" and "%62lockme" are matched as the file
    // they name; the path sent upstream keeps its bytes.
    SetMatchPaths(request.path, tree);
    FString_G refusal;
    // "~other/name" is a name in another user's home, unknown here.
    FString_G asHome;
    bool allowed = relayed == nullptr || FTPgwOwnHomeName(*relayed, request.user, asHome);
    allowed = allowed && CheckAccess(refusal);
    // A relayed "~/blockme" (or "~user/blockme" of the login's user) is
    // "/home/blockme" to servers that expand "~": judged so too, while the
    // server gets it as the client wrote it.
    FString_G sent, home;
    if (allowed && relayed != nullptr && FTPgwHomeReading(homeDirectory, asHome, home)) {
        sent.AssignFString(request.path);
        SetMatchPaths(home, tree);
        request.path.AssignFString(home);
        allowed = CheckAccess(refusal);
        request.path.AssignFString(sent);
    }
    if (!allowed) Log("Path '%s' refused by the rules", request.path.CStr());
    request.matchPath.Empty();
    request.separatorMatchPath.Empty();
    request.pathStandsForTree = false;
    return allowed;
}
