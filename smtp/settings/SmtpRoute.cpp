/*
 * Reads a route line token by token into an SmtpRoute. The criterion goes to MailboxList::Parse,
 * the scan-setting name is looked up in the given SmtpSettings, and the rest fixes direction,
 * target and options. The scan settings must therefore be loaded before the first route is parsed.
 * A failure deletes the half-built route, and its destructor frees the criterion with it.
 */
#include "smtp/settings/SmtpRoute.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "core/containers/CMyStringListT.h"
#include "core/strings/AsciiCase.h"
#include "core/text/Ipv4Text.h"
#include "smtp/settings/MailboxList.h"
#include "smtp/settings/SmtpSettings.h"

namespace {

constexpr const char kMissing[] = "Missing command or parameters";

void LowerInPlace(char* text) {
    for (; *text != '\0'; ++text) *text = static_cast<char>(AsciiToLower(static_cast<u8>(*text)));
}

}  // namespace

// scan is left alone because SmtpSettings owns it.
SmtpRoute::~SmtpRoute() {
    delete criterion;
}

void SmtpRoute::SetStaticTarget(const char* target) {
    const char* cursor = target;
    u32 parsed = 0;
    if (ReadIpv4Address(&cursor, &parsed) && (*cursor == '\0' || *cursor == ':')) {
        kind = kStaticAddress;
        address = ntohl(parsed);
        u32 value = 0;
        if (*cursor == ':') value = static_cast<u32>(strtoul(cursor + 1, nullptr, 10)) & 0xFFFF;
        port = static_cast<u16>(value != 0 ? value : 25);
        return;
    }
    kind = kStaticHost;
    host.AssignCStr(target);
    host.CStr();
}

SmtpRoute* SmtpRoute::Parse(const SmtpSettings& settings, const char* text, FString& error) {
    CMyStringListT tokens;
    tokens.AddTokens(text, " \t", nullptr, true);
    CMyStringListT::Node* token = tokens.head;
    if (token == nullptr) {
        error.AssignCStr(kMissing);
        return nullptr;
    }
    SmtpRoute* route = new SmtpRoute;
    // The token is passed on in its original case, since it may hold a file name.
    route->criterion = MailboxList::Parse(token->Text(), error);
    if (route->criterion == nullptr) {
        delete route;
        return nullptr;
    }
    token = token->next;
    if (token == nullptr) {
        error.AssignCStr(kMissing);
        delete route;
        return nullptr;
    }
    LowerInPlace(token->Text());
    // An unknown name is an error here; there is no fallback to the default setting.
    route->scan = settings.FindScanSettingsExact(token->Text());
    if (route->scan == nullptr) {
        error.Format("scan-settings '%s' not found", token->Text());
        delete route;
        return nullptr;
    }
    token = token->next;
    int direction = -1;
    if (token != nullptr) {
        LowerInPlace(token->Text());
        if (strcmp(token->Text(), "inbound") == 0) direction = kInbound;
        else if (strcmp(token->Text(), "outbound") == 0) direction = kOutbound;
        // The token is consumed only if it was a direction. Otherwise the same token is read below
        // as the route type.
        if (direction >= 0) token = token->next;
    }
    if (token == nullptr) {
        error.AssignCStr(kMissing);
        delete route;
        return nullptr;
    }
    LowerInPlace(token->Text());
    if (strcmp(token->Text(), "static") == 0) {
        token = token->next;
        if (token == nullptr) {
            error.AssignCStr(kMissing);
            delete route;
            return nullptr;
        }
        route->SetStaticTarget(token->Text());
    } else if (strcmp(token->Text(), "mx") == 0) {
        route->kind = kMx;
    } else {
        error.Format("route-type '%s' unknown", token->Text());
        delete route;
        return nullptr;
    }
    // Without a direction, MX routes carry mail out and static ones in.
    route->direction = direction >= 0 ? static_cast<Direction>(direction) : route->kind == kMx ? kOutbound : kInbound;
    for (token = token->next; token != nullptr; token = token->next) {
        // The file name keeps its case.
        if (strncasecmp(token->Text(), "tlsca=", 6) == 0 && token->Text()[6] != '\0') {
            route->requireTls = 1;
            route->tlsCaFile.AssignCStr(token->Text() + 6);
            route->tlsCaFile.CStr();
            continue;
        }
        LowerInPlace(token->Text());
        if (strcmp(token->Text(), "requiretls") == 0) {
            route->requireTls = 1;
            continue;
        }
        if (route->direction != kInbound) continue;
        if (strcmp(token->Text(), "greylist") == 0) route->greylist = 1;
        else if (strcmp(token->Text(), "spf1") == 0) route->spf1 = 1;
    }
    return route;
}
