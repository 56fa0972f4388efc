// The request decision: parse, client behaviour, credentials, evaluation,
// and the outcome by the verdict (a block page, the 407 challenge, the lock
// page, a tunnel, or the instruction to forward).

#include <string.h>

#include "access/acl/AccessControlContext.h"
#include "access/build/ResponseTextSet.h"
#include "net/httpproto/HttpTables.h"
#include "net/httpproto/HttpText.h"
#include "service/log/FZvLogD.h"
#include "service/log/RefusalLog.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HTTPresponse.h"
#include "webproxy/HttpDecision.h"
#include "webproxy/HttpRequestStages.h"
#include "webproxy/HttpTunnelTarget.h"

namespace {

// How long the target check waits for the name of the target.
constexpr u32 kTargetLookupMs = 10000;

bool BeginsWith(const FString& text, const char* prefix) {
    return text.CompareAt(prefix, static_cast<u32>(strlen(prefix)), 0) == 0;
}

// Clients that ask for ranges in a way the download pipeline has to humour.
bool IsRangeClient(const FString& userAgent) {
    return BeginsWith(userAgent, "urlgrabber/") || BeginsWith(userAgent, "Blizzard Web Client") ||
           BeginsWith(userAgent, "AppleCoreMedia") || BeginsWith(userAgent, "Adobe Application Manager");
}

}  // namespace

i32 HTTPgw::Decide(char* requestLine, HTTPresponse** page) {
    *page = nullptr;
    if (!HttpDecision::ParseRequest(*this, requestLine)) return kRequestAnsweredClose;

    if (requestLog.IsWebApi() != 0) {
        if (httpVersion != 0x101 || HttpHeaderFields::ListHasToken(request.headers.connection, "close"))
            closeAfterRequest = 1;
        request.headers.connection.Empty();
        i32 result = kRequestAnswered;
        *page = WebApiRequest(result);
        return result;
    }

    HttpDecision::ApplyClientBehaviour(*this);
    // A body whose end cannot be found is refused before anything of the
    // request leaves: an origin must not get a head it cannot frame.
    RequestEntityFraming();
    *page = HttpDecision::CollectCredentials(*this);
    if (*page != nullptr) return kRequestAnswered;

    AccessControlContext& context = m_accessControl;
    requestLog.statusLine.AssignCStr("503 Access denied");
    context.request = &request;
    context.Evaluate();

    // The gateway's own host: its pages answer whatever the verdict.
    if (request.host.CompareNoCase(kReservedHostName, static_cast<u32>(strlen(kReservedHostName))) == 0) {
        i32 result = kRequestAnswered;
        *page = ReservedHostPage(result);
        return result;
    }

    *page = FilterRequest();
    if (*page != nullptr) return kRequestAnswered;

    const i32 verdict = context.verdict;
    if (verdict != kAskCredentials && verdict != 3) HttpDecision::RememberCredentials(*this);
    switch (verdict) {
        case kAskCredentials:
            *page = ProxyChallenge();
            return kRequestAnswered;
        case kAskLockPage:
            *page = LockPage();
            return kRequestAnswered;
        case 3:
            HttpDecision::RecordBlock(*this, "Access denied - Authorization not possible", "BLOCKED_PERMISSIONSET",
                                      "Auth:failed", nullptr);
            *page = TemplatePage(kRespNoUser);
            return kRequestAnswered;
        case kVerdictAllow:
        case kAskServerAddress:
        case kAskCountry:
        case kAskContinent:
        case kAskContentType:
            break;
        default:
            // No permission set; also a client address the rules cannot
            // judge (not IPv4) and a question left open: refused.
            HttpDecision::RecordBlock(*this, "Access denied - no permission set for this client",
                                      "BLOCKED_PERMISSIONSET", "Network-Filter:no-permission-set",
                                      "no-permission-set");
            *page = TemplatePage(kRespGeneric);
            return kRequestAnswered;
    }

    *page = FilterTransparentDestination();
    if (*page != nullptr) return kRequestAnswered;

    // What the target may be, for every method: not the gateway itself,
    // loopback or link-local, and a safe port, unless the rule that
    // allowed the request names that target (while rules wait for the
    // content type: the rule that allows when none of them matches).
    // Checked before any upstream connection opens.
    const TunnelTargetPermission permission = FindTargetPermission();
    const char* refusal =
        request.method == kHttpCheckUrl ? nullptr : FindTargetRefusal(request, permission, kTargetLookupMs);
    // The upstream connect checks again on the addresses it connects to: a
    // name may answer differently then, or resolve only then.
    request.targetScope = permission.privateTarget ? TargetScope::kAny : TargetScope::kNotGatewayLocal;
    if (refusal != nullptr) {
        Log("Target refused: %s", refusal);
        FString_G client = Connection()->info.clientAddress.ToString();
        LogTargetRefusal(g_zvlogProxy, "HTTP proxy: %s refused %s:%u: %s", client.CStr(), request.host.CStr(),
                         static_cast<unsigned>(request.port), refusal);
        HttpDecision::RecordBlock(*this, refusal, "BLOCKED_URL", "Network-Filter:target-not-permitted",
                                  "target-not-permitted");
        // A refused tunnel ends its connection, as a failed one does.
        if (request.protocol == kProtoTcpTunnel) closeAfterRequest = 1;
        *page = TemplatePage(kRespGeneric);
        return kRequestAnswered;
    }

    doneMarks |= HttpDecision::kQuirkRangeClient;
    if (!request.headers.range.IsEmpty() && IsRangeClient(request.headers.userAgent))
        clientQuirks |= HttpDecision::kQuirkRangeClient;

    if (request.protocol != kProtoTcpTunnel) return kRequestAllowed;
    if (request.method == kHttpCheckUrl) {
        static const char kAccepted[] = "HTTP/1.1 200 Request accepted\r\nConnection: Close\r\n\r\n";
        requestLog.statusLine.AssignCStr("200 Request accepted");
        requestLog.SetResultText("Request accepted");
        closeAfterRequest = 1;
        WriteToClient(kAccepted, sizeof kAccepted - 1);
        return kRequestAnsweredClose;
    }
    OpenTunnel();
    return kRequestAnsweredClose;
}

namespace {

// Deletes the page however the sending ends.
struct PageHolder {
    HTTPresponse* page;
    ~PageHolder() { delete page; }
};

}  // namespace

i32 HTTPgw::DecideStage(HTTPgw& gateway, char* requestLine) {
    PageHolder holder{nullptr};
    const i32 result = gateway.Decide(requestLine, &holder.page);
    // A page that could not be sent completely ends the connection.
    if (holder.page != nullptr && gateway.SendResponse(holder.page) != 0) return kRequestAnsweredClose;
    return result;
}

namespace {

bool LetsThrough(i32 verdict) {
    return verdict == kVerdictAllow || verdict == kAskServerAddress || verdict == kAskCountry ||
           verdict == kAskContinent || verdict == kAskContentType;
}

} // namespace

HTTPresponse* HTTPgw::FilterTransparentDestination() {
    const ConnectionInfo& info = Connection()->info;
    if (info.mode == kModeExplicit || info.serverAddress.IsEmpty() || request.protocol != kProtoHttp) return nullptr;
    FString_G destination = info.serverAddress.ToString();
    const u16 port = info.serverAddress.GetPort();
    if (!NormalizeUrlHost(destination)) return nullptr;
    if (request.port == port && request.host.Length() == destination.Length() &&
        request.host.CompareNoCase(destination.Data(), destination.Length()) == 0) {
        // The Host is the destination: the target check of the request
        // judges it; what the rule opens opens the destination too.
        OpensRedirectDestination(FindTargetPermission());
        return nullptr;
    }
    FString_G host;
    host.AssignFString(request.host);
    const u16 hostPort = request.port;
    Log("Host %s:%u is not the destination %s:%u: both are judged", host.CStr(), hostPort, destination.CStr(), port);

    AccessControlContext& context = m_accessControl;
    request.host.AssignFString(destination);
    request.port = port;
    context.Reset();
    context.request = &request;
    context.Evaluate();
    HTTPresponse* page = FilterRequest();
    const bool passes = page == nullptr && LetsThrough(context.verdict);
    // A destination on this host opens only to the rule that allowed it by
    // naming it with its port, whatever the Host names.
    const bool opened = passes && OpensRedirectDestination(FindTargetPermission());
    request.host.AssignFString(host);
    request.port = hostPort;
    requestLog.hostName.AssignFString(host);
    if (!opened) {
        if (passes) {
            LogRedirectRefusal();
            HttpDecision::RecordBlock(*this, kLocalTargetRefusal, "BLOCKED_URL", "Network-Filter:target-not-permitted",
                                      "target-not-permitted");
            page = TemplatePage(kRespGeneric);
        } else if (page == nullptr) {
            HttpDecision::RecordBlock(*this, "Access denied - destination not permitted", "BLOCKED_URL",
                                      "Network-Filter:destination-not-permitted", "destination-not-permitted");
            page = TemplatePage(kRespGeneric);
        }
        // The log names the destination beside the Host of the request line.
        FString_G reason;
        reason.Format("transparent destination %s:%u refused", destination.CStr(), port);
        requestLog.SetResultText(reason.CStr());
        return page;
    }
    // The Host's own verdict stands for the rest of the request.
    context.Reset();
    context.request = &request;
    context.Evaluate();
    return FilterRequest();
}
