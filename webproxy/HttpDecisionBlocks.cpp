// The request decision's block checks: the transfer limit of the permission
// set in force, then the check that decided, by what it looked at (URL
// categories with whitelists and TAN grants, destination country and
// continent, file name or content type, the URL itself). The forwarding runs
// them again once it knows the server's address or the content type.

#include <stdlib.h>
#include <string.h>

#include "access/acl/ACLobject.h"
#include "access/acl/AccessControlContext.h"
#include "access/acl/PermissionNodes.h"
#include "access/build/ResponseTextSet.h"
#include "access/names/JoinGeoNames.h"
#include "access/urlfilter/CURLfilter.h"
#include "core/winport/ThreadClock.h"
#include "net/client/ClientRecord.h"
#include "net/httpproto/HttpTables.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HttpDecision.h"
#include "webproxy/HttpTunnelTarget.h"

namespace {

// The names of the positions set in set, from the highest position down,
// joined by ", ", into out.
void JoinCategoryNames(const UrlFilterNameSet& set, FString& out) {
    out.Empty();
    for (u32 p = kNameTableMaxEntries; p-- > 0;) {
        if (!set.Test(p)) continue;
        const char* name = set.table != nullptr ? set.table->Name(p) : nullptr;
        if (!out.IsEmpty()) out.Append(", ", 2);
        if (name != nullptr) {
            out.AppendCString(name);
        } else {
            out.AppendFormat("cat(%u)", p);
        }
    }
}

// The categories of the request's URL with path as its path, into set;
// "none" when it has none.
void CategorizePath(const GatewayRequestInfo& request, const FString& path, UrlFilterNameSet& set) {
    FString_G url, host(request.host), text(path);
    url.Format("%s://%s%s", request.method == kHttpConnect ? "https" : "http", host.CStr(), text.CStr());
    GetCurrentUrlFilter()->Categorize(set, url.CStr());
    if (set.IsEmpty()) set.SetNone();
}

// The answer to the question for the URL categories: those of the URL, and
// of its path with encoded separators decoded; "none" for what the URL
// filter does not categorise.
void AnswerCategories(const GatewayRequestInfo& request, AccessControlContext& context) {
    const bool tunnel = request.method == kHttpConnect || request.method == kHttpCheckUrl;
    context.decodedCategories.Clear();
    if (request.protocol == kProtoHttp || tunnel) {
        CategorizePath(request, request.MatchPath(), context.categories);
        // A server that decodes "%2F" may serve a path of other categories.
        if (!request.separatorMatchPath.IsEmpty())
            CategorizePath(request, request.separatorMatchPath, context.decodedCategories);
    } else {
        context.categories.SetNone();
    }
}

// A heap text from JoinCountryNames / JoinContinentNames into out (freed).
void TakeJoined(char* joined, FString& out) {
    if (joined == nullptr) {
        out.Empty();
        return;
    }
    out.AssignCStr(joined);
    free(joined);
}

}  // namespace

namespace HttpDecision {

void RecordBlock(HTTPgw& gateway, const char* text, const char* state, const char* detail, const char* reason) {
    RequestLogRecord& record = gateway.requestLog;
    if (text != nullptr) record.resultText.AssignCStr(text);
    record.httpState = state;
    record.SetDenyReason(detail);
    if (reason != nullptr) gateway.SetFrontEndRefusal("%s", reason);
}

}  // namespace HttpDecision

using HttpDecision::RecordBlock;

HTTPresponse* HTTPgw::CheckBlocks() {
    AccessControlContext& context = m_accessControl;

    // 1. Transfer limit of the permission set in force, over the client's
    // current lock-page period.
    const FAccessControl::ACLobject* set = context.FindPermissionSet();
    const FAccessControl::PermissionSettings* settings = set != nullptr ? set->GetPermissionSettings() : nullptr;
    ClientRecord* record = m_connection->GetClientRecord();
    if (settings != nullptr && settings->transferLimit != 0 && record != nullptr &&
        record->lockPage.GetPeriodEnd() != 0 && record->lockPage.GetTraffic() >= settings->transferLimit) {
        RecordBlock(*this, "Access denied - requested resource blocked", "BLOCKED_TRANSFERLIMIT", "Transfer-Limit:-",
                    "transfer-limit:-");
        return TemplatePage(kRespTransferLimit);
    }

    // 2. The chain, until a decision without an exception.
    for (;;) {
        const i32 verdict = context.Evaluate();
        if (verdict < kVerdictDeny) return nullptr;
        const FAccessControl::ACLobject* check = context.FindCheck();
        if (check == nullptr) return nullptr;

        FString_G text, detail, reason;
        if (check->NeedsCategory()) {
            // 3. URL categories: a whitelist or the client's TAN grants let
            // the request go on to the next rule.
            JoinCategoryNames(context.categories, categoryNames);
            const char* names = categoryNames.CStr();
            if (context.whitelisted != 0) {
                text.Format("whitelisted by whitelist from categories:'%s'", names);
                requestLog.AddExceptionNote(text.CStr());
                Log("%s", text.CStr());
                context.Next();
                continue;
            }
            if (record != nullptr) record->tanGrants.ApplyGrants(context.categories.bits, GetTickMs());
            if (context.categories.IsEmpty()) {
                text.Format("whitelisted by user-TAN from categories:'%s'", names);
                requestLog.AddExceptionNote(text.CStr());
                requestLog.whitelisted = 1;
                Log("%s", text.CStr());
                context.Next();
                continue;
            }
            text.Format("Access denied - site blocked by URL-Filter, categories: %s", names);
            detail.Format("URL-Filter-Categories:%s", names);
            reason.Format("categories:%s", names);
            RecordBlock(*this, text.CStr(), "BLOCKED_URLCATS", detail.CStr(), reason.CStr());
            return TemplatePage(kRespUrlCategory);
        }
        if (check->NeedsCountry()) {
            TakeJoined(JoinCountryNames(context.countries, ", "), countryNames);
            const char* names = countryNames.CStr();
            text.Format("Access denied - site blocked by URL-Filter, destination-country: %s", names);
            detail.Format("URL-Filter-Destination-Country:%s", names);
            reason.Format("destination-country:%s", names);
            RecordBlock(*this, text.CStr(), "BLOCKED_COUNTRIES", detail.CStr(), reason.CStr());
            return TemplatePage(kRespDestCountry);
        }
        if (check->NeedsContinent()) {
            TakeJoined(JoinContinentNames(context.continents, ", "), continentNames);
            const char* names = continentNames.CStr();
            text.Format("Access denied - site blocked by URL-Filter, destination-continent: %s", names);
            detail.Format("URL-Filter-Destination-Continent:%s", names);
            reason.Format("destination-continent:%s", names);
            RecordBlock(*this, text.CStr(), "BLOCKED_CONTINENTS", detail.CStr(), reason.CStr());
            return TemplatePage(kRespDestContinent);
        }
        if (check->NeedsFileInfo()) {
            RecordBlock(*this, "Access denied - requested resource blocked", "BLOCKED_CONTENTTYPE", "URL-Filter:-",
                        "url-filter-file:-");
            return TemplatePage(kRespFileBlocked);
        }
        RecordBlock(*this, "Access denied - requested resource blocked", "BLOCKED_URL", "URL-Filter:-",
                    "url-filter-url:-");
        return TemplatePage(kRespUrlBlocked);
    }
}

HTTPresponse* HTTPgw::FilterRequest() {
    AccessControlContext& context = m_accessControl;
    // Each answer lets the chain move on; the bound only guards against a
    // node that asks again for a fact it was given.
    for (u32 round = 0; round < 64; ++round) {
        HTTPresponse* page = CheckBlocks();
        if (page != nullptr) return page;
        switch (context.verdict) {
            case kAskRequest:
                context.request = &request;
                break;
            case kAskFileName: {
                FString name;
                request.GetUrlFileName(name);
                context.SetFileName(name.CStr());
                break;
            }
            case kAskCategories:
                AnswerCategories(request, context);
                break;
            case kAskUserAgent:
                context.userAgent = &request.headers.userAgent;
                break;
            default:
                return nullptr;
        }
    }
    return nullptr;
}

TunnelTargetPermission HTTPgw::FindTargetPermission() {
    AccessControlContext& context = m_accessControl;
    if (context.verdict != kAskContentType) return FindTunnelTargetPermission(context, request);
    // A rule on the content type waits for the download, which needs the
    // connection that this permission is for. The rule that decides when
    // no content-type rule matches is the one that opens the target (as at
    // the FTP proxy's login): should a content-type rule match after all,
    // it either denies the download, or allows a request that this rule
    // lets through to that very target anyway. The walk is put back as it
    // was; the forwarding answers the content type for real.
    static const DetectedContentType kNoType{};
    AccessControlContext::LookAhead keep(context);
    for (u32 round = 0; round < 64 && context.verdict < 0; ++round) {
        switch (context.verdict) {
            case kAskContentType:
                context.contentTypes = &kNoType;
                [[fallthrough]];
            case kAskFileName:
                if (context.fileName == nullptr) {
                    FString name;
                    request.GetUrlFileName(name);
                    context.SetFileName(name.CStr());
                }
                break;
            case kAskRequest:
                context.request = &request;
                break;
            case kAskCategories:
                AnswerCategories(request, context);
                break;
            case kAskUserAgent:
                context.userAgent = &request.headers.userAgent;
                break;
            default:
                // A fact that only the connection tells (the server's
                // address, its country): no rule is known to decide.
                return TunnelTargetPermission();
        }
        context.Evaluate();
    }
    return FindTunnelTargetPermission(context, request);
}
