// The request decision's credentials: the proxy credentials a client
// presents (Proxy-Authorization, the front end's user name, the cached
// credentials of Safari clients) handed to the access-control context, and
// the FTP credentials of an Authorization header.
//
// Header values come from clients on the network: untrusted input. A
// credential is never logged.

#include <string.h>

#include "access/acl/AccessControlContext.h"
#include "access/acl/ACLobject.h"
#include "config/ConfigSnapshot.h"
#include "core/winport/ThreadClock.h"
#include "net/client/ClientRecord.h"
#include "net/httpproto/HttpTables.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HttpDecision.h"

namespace {

bool IsBlank(u8 c) { return c == ' ' || c == '\t'; }

// The next blank-separated word of value from *pos; false when none is left.
bool NextWord(const FString& value, u32& pos, FString& word) {
    const u8* data = value.Data();
    const u32 length = value.Length();
    while (pos < length && IsBlank(data[pos])) ++pos;
    if (pos >= length) return false;
    const u32 begin = pos;
    while (pos < length && !IsBlank(data[pos])) ++pos;
    word.Assign(data + begin, pos - begin);
    return true;
}

bool SameBytes(const FString& a, const FString& b) {
    return a.Length() == b.Length() && (a.Length() == 0 || memcmp(a.Data(), b.Data(), a.Length()) == 0);
}

// True when a permission set is current or waits on the return stack: the
// chain then has to start over for new credentials.
bool InPermissionSet(const AccessControlContext& context) {
    return context.FindPermissionSet() != nullptr;
}

// Begin, keeping the lock-page state that the client's session gave the
// context for this request.
void StartOver(AccessControlContext& context) {
    const i32 lockState = context.lockState;
    context.Begin();
    context.lockState = lockState;
}

// The user name of a trusted source (front-end policy, forwarded user): the
// context takes it without a password.
void TakeTrustedUser(AccessControlContext& context, const FString& user) {
    if (SameBytes(context.credentials.user, user)) return;
    context.credentials.user.AssignFString(user);
    if (InPermissionSet(context)) StartOver(context);
}

}  // namespace

void HTTPgw::ParseCredentials(const FString& value, FString& scheme, FString& user, FString& password) {
    u32 pos = 0;
    FString data;
    if (!NextWord(value, pos, scheme) || !NextWord(value, pos, data)) {
        scheme.Empty();
        user.Empty();
        password.Empty();
        return;
    }
    scheme.MakeLower();
    if (scheme.Equals("basic")) {
        user.Empty();
        password.Empty();
        if (!data.DecodeBase64()) return;
        const u32 colon = data.FindChar(0, ':');
        if (colon == FString::kNotFound) return;
        user.Assign(data.Data(), colon);
        password.Assign(data.Data() + colon + 1, data.Length() - colon - 1);
    } else if (scheme.Equals("negotiate")) {
        user.Empty();
        if (data.DecodeBase64())
            password.AssignFString(data);
        else
            password.Empty();
    }
}

namespace HttpDecision {

HTTPresponse* CollectCredentials(HTTPgw& gateway) {
    AccessControlContext& context = *gateway.accessControl;
    GatewayRequestInfo& request = gateway.request;
    HttpHeaderFields& headers = request.headers;
    ConnectionInfo& info = gateway.Connection()->info;
    ClientRecord* record = gateway.Connection()->GetClientRecord();

    context.Reset();
    if (record != nullptr) LockPageSession::Check(record->lockPage, context);

    // A front end that names the policy decides the user; nothing else is
    // read.
    if (!info.policyName.IsEmpty()) {
        TakeTrustedUser(context, info.policyName);
        headers.authorizedUser.Empty();
        return nullptr;
    }

    FString scheme, user, password;
    // The user the trusted front end authenticated, on its forwarded
    // connection only.
    FString forwardedUser;
    const ConfigSnapshot* snapshot = gateway.Snapshot();
    if (gateway.forwardedConnection != 0 && snapshot != nullptr && snapshot->scip.auth != 0 &&
        !headers.authorizedUser.IsEmpty() && headers.authorizedUser.CompareNoCase("n/a", 3) != 0)
        forwardedUser.AssignFString(headers.authorizedUser);
    headers.authorizedUser.Empty();

    const bool safari = (gateway.clientQuirks & kQuirkSafari) != 0;
    if (!headers.proxyAuthorization.IsEmpty()) {
        HTTPgw::ParseCredentials(headers.proxyAuthorization, scheme, user, password);
    } else if (safari && record != nullptr) {
        FString_G cachedUser, cachedPassword;
        const i32 cached = record->credentials.Get(cachedUser, cachedPassword, GetTickMs());
        if (cached == CachedProxyCredentials::kValid) {
            scheme.AssignCStr("basic");
            user.AssignFString(cachedUser);
            password.AssignFString(cachedPassword);
        } else if (cached == CachedProxyCredentials::kExpired) {
            return gateway.ProxyChallenge();
        }
    }

    // FTP through the proxy: the server's credentials may come in an
    // Authorization header.
    if (request.protocol == kProtoFtp && request.user.IsEmpty() && !headers.authorization.IsEmpty()) {
        FString ftpScheme;
        HTTPgw::ParseCredentials(headers.authorization, ftpScheme, request.user, request.password);
        if (!ftpScheme.Equals("basic")) {
            request.user.Empty();
            request.password.Empty();
        }
    }

    const char* canonical = scheme.Equals("basic")       ? "Basic"
                            : scheme.Equals("negotiate") ? "Negotiate"
                                                         : nullptr;
    if (canonical == nullptr) {
        if (!forwardedUser.IsEmpty()) TakeTrustedUser(context, forwardedUser);
        return nullptr;
    }
    FAuthentication::Credentials& held = context.credentials;
    if (SameBytes(held.user, user) && SameBytes(held.password, password) &&
        gateway.credentialScheme.Equals(canonical))
        return nullptr;
    if (!held.user.IsEmpty()) context.groups.RemoveAll();
    held.user.AssignFString(user);
    held.password.AssignFString(password);
    gateway.credentialScheme.AssignCStr(canonical);
    if (InPermissionSet(context)) StartOver(context);
    return nullptr;
}

void RememberCredentials(HTTPgw& gateway) {
    if ((gateway.clientQuirks & kQuirkSafari) == 0 || gateway.request.headers.proxyAuthorization.IsEmpty()) return;
    ClientRecord* record = gateway.Connection()->GetClientRecord();
    const AccessControlContext& context = *gateway.accessControl;
    if (record == nullptr || context.credentials.user.IsEmpty() || !gateway.credentialScheme.Equals("Basic")) return;
    FAuthentication::Credentials& held = gateway.accessControl->credentials;
    record->credentials.Store(held.user.CStr(), held.password.CStr(), GetTickMs());
}

}  // namespace HttpDecision
