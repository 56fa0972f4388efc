// The page variables of the HTTP gateway's block and error pages.

#include "webproxy/HttpPageVariables.h"

#include <cstring>

#include "access/acl/ACLobject.h"
#include "access/acl/AccessControlContext.h"
#include "access/acl/PermissionNodes.h"
#include "net/httpproto/HttpTables.h"
#include "service/pages/FResponseReader.h"
#include "webproxy/HTTPgw.h"

namespace {

// Each value needs an entry in kVariables, which makes it reachable by name, and a case in the
// switch of HttpPageVariables, which supplies its text.
enum PageVariable {
    kCatNames,
    kCountryName,
    kContinentName,
    kProto,
    kPermission,
    kClientIp,
    kTargetHost,
    kTargetPort,
    kTargetPath,
    kVdbSigName,
    kErrMsg,
    kReason,
};

struct NamedVariable {
    const char* name;
    PageVariable which;
};

const NamedVariable kVariables[] = {
    {"catnames", kCatNames},       {"countryname", kCountryName}, {"continentname", kContinentName},
    {"proto", kProto},             {"permission", kPermission},   {"client_ip", kClientIp},
    {"target_host", kTargetHost},  {"target_port", kTargetPort},  {"target_path", kTargetPath},
    {"vdbsigname", kVdbSigName},   {"errmsg", kErrMsg},           {"reason", kReason},
};

// Appends by stored length, so an empty field adds nothing and text already in value is kept.
void AppendText(FString& value, const FString& text) { value.Append(text.Data(), text.Length()); }

}  // namespace

// Looks the name up in kVariables without regard to case, then appends the matching gateway field
// to value. A known name whose data is absent still returns kVarText with value unchanged;
// kVarUnknown is kept for names outside the table.
int HttpPageVariables(void* context, const char* name, u32 length, FString& value) {
    const NamedVariable* found = nullptr;
    for (const NamedVariable& v : kVariables) {
        // The length test comes first because strncasecmp compares no more than length characters:
        // without it "target_p" (8) would match "target_port" (11). It also means name needs no
        // terminating zero.
        if (std::strlen(v.name) == length && strncasecmp(v.name, name, length) == 0) {
            found = &v;
            break;
        }
    }
    if (found == nullptr) return FResponseReader::kVarUnknown;
    HTTPgw* gateway = static_cast<HTTPgw*>(context);
    // Checked after the lookup, so even without a gateway a known name is told apart from an
    // unknown one.
    if (gateway == nullptr) return FResponseReader::kVarText;
    switch (found->which) {
        case kCatNames:
            AppendText(value, gateway->categoryNames);
            break;
        case kCountryName:
            AppendText(value, gateway->countryNames);
            break;
        case kContinentName:
            AppendText(value, gateway->continentNames);
            break;
        case kProto:
            // The protocol indexes the table, so a value outside it yields no text.
            if (gateway->request.protocol < kHttpProtocolCount)
                AppendText(value, g_httpProtocolTable[gateway->request.protocol]);
            break;
        case kPermission: {
            // Either step can yield null, without a permission set or without its settings; the
            // variable then stays empty.
            const FAccessControl::ACLobject* set =
                gateway->accessControl != nullptr ? gateway->accessControl->FindPermissionSet() : nullptr;
            const FAccessControl::PermissionSettings* settings = set != nullptr ? set->GetPermissionSettings() : nullptr;
            if (settings != nullptr) AppendText(value, settings->name);
            break;
        }
        case kClientIp:
            if (const ConnectionInfo* info = gateway->GetConnectionInfo()) AppendText(value, info->clientAddress.ToString());
            break;
        case kTargetHost:
            AppendText(value, gateway->request.host);
            break;
        case kTargetPort:
            value.AppendFormat("%u", static_cast<unsigned>(gateway->request.port));
            break;
        case kTargetPath:
            AppendText(value, gateway->request.path);
            break;
        case kVdbSigName:
            // ForwardAndScan fills signatureName before it builds the infection page.
            AppendText(value, gateway->signatureName);
            break;
        case kErrMsg:
            // ForwardAndScan sets this before building the network error page, from the connect
            // exception or the session's status text.
            AppendText(value, gateway->downloadError);
            break;
        case kReason:
            // The refusal's text as the access-log line records it; nothing
            // for a request that was not refused.
            if (gateway->requestLog.allowed == 0) AppendText(value, gateway->requestLog.resultText);
            break;
    }
    return FResponseReader::kVarText;
}
