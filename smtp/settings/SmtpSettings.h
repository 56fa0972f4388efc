#pragma once
// SmtpSettings: the SMTP block of a configuration snapshot. Built once per
// load from the "smtp" section and the messenger relay, read-only after
// that and read without locks by the receiver, scanner and sender items and
// the mail proxies through their snapshot reference.
//
// It answers which route a mail address takes (FindRoute), which scan
// setting a name stands for (FindScanSettings), and whether greylisting
// ignores a client or an address (greylist).

#include "config/ConfigSnapshot.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "smtp/settings/GreylistSettings.h"
#include "smtp/settings/MailScanSettings.h"
#include "smtp/settings/SmtpRoute.h"

class CCfgTree;

class SmtpSettings : public SnapshotPart {
public:
    // Empty tables, default route of kind none, the built-in default scan
    // setting.
    SmtpSettings();
    ~SmtpSettings() override;

    // Reads "smtp", its "scansettings", "routes" and "receive/greylist".
    // False with the reason in error for a missing smtp, scansettings or
    // routes section, a scan setting that fails, or a route that fails
    // ("not able to load SMTP route %s: %s (specified via option
    // 'smtp/routes/%s')").
    bool Load(CCfgTree* tree, FString& error);
    // A non-empty "messenger/smtpserver" makes the default route a static
    // route to it. Always true.
    bool LoadMessengerRelay(CCfgTree* tree);

    // The first route that covers the address for the client (host byte
    // order); null when none does or the address has no '@'. address and
    // domain (when not null) receive the lower-cased address and its part
    // from '@' on.
    const SmtpRoute* FindRoute(u32 client, const char* addressText, FString* address, FString* domain) const;
    // The route of a mail the system makes itself (notices, alerts,
    // reports) from client to the address: the first route that covers it,
    // else the default route (a static route to "messenger/smtpserver" when
    // that is set). Null when neither delivers it: such a mail waits in the
    // send queue until it is given up.
    const SmtpRoute* FindSystemMailRoute(u32 client, const char* addressText) const;
    // The scan setting named name (any case), else the built-in default;
    // never null.
    const MailScanSettings* FindScanSettings(const char* name) const;
    // The scan setting of the lower-cased name exactly, or null.
    const MailScanSettings* FindScanSettingsExact(const char* lowerName) const;

    u32 RouteCount() const { return m_routeCount; }
    const SmtpRoute* RouteAt(u32 index) const { return m_routes[index]; }
    const SmtpRoute& DefaultRoute() const { return m_defaultRoute; }
    const MailScanSettings& DefaultScanSettings() const { return m_defaultScan; }
    u32 ScanSettingsCount() const { return m_scanCount; }

    bool loaded = false;
    GreylistSettings greylist;

private:
    void AddScanSettings(const char* lowerName, MailScanSettings* settings);
    void AddRoute(SmtpRoute* route);

    SmtpRoute** m_routes = nullptr;
    u32 m_routeCount = 0;
    u32 m_routeCapacity = 0;
    SmtpRoute m_defaultRoute;
    MailScanSettings m_defaultScan;
    char** m_scanNames = nullptr;  // lower-cased, heap texts
    MailScanSettings** m_scans = nullptr;
    u32 m_scanCount = 0;
    u32 m_scanCapacity = 0;
};

// The address in text (between '<' and the next '>' when there is a '<',
// else the whole text), lower-cased into out. True when it holds '@';
// *atPosition (when not null) then receives the position of its first '@'.
bool NormalizeMailAddress(const char* text, FString& out, u32* atPosition);

// The SMTP settings of a snapshot, or null when its load built none.
inline const SmtpSettings* GetSmtpSettings(const ConfigSnapshot* snapshot) {
    return snapshot != nullptr ? static_cast<const SmtpSettings*>(snapshot->smtpSettings) : nullptr;
}
