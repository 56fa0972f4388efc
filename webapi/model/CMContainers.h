#pragma once
// The container and object classes of the configuration model. Each is a
// named configuration of framework behaviour: the children its
// constructor creates (built with the schema), its binding hook and the
// operations it replaces. BindConfig corrects the configuration places
// of the children for the file's layout; the constructor calls it last,
// once all children exist. It touches only children that exist.

#include "webapi/nodes/NodeContainer.h"

namespace ConfModel {

// Selects the constructor of a schema container that creates no children
// (a bare container for stand-in models that build their own subset).
struct NoChildren {};
inline constexpr NoChildren kNoChildren{};

// Sections: one JSON object each.
class CMConfig : public WebApi::NodeContainer {
public:
    // Creates the children of the schema in their JSON order.
    CMConfig();
    explicit CMConfig(NoChildren) {}
    void BindConfig();
};
class CMGlobal : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMMessenger : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMLDAP : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMPaths : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMAlerts : public WebApi::NodeContainer {
public:
    CMAlerts();
    void BindConfig();
};
class CMRemoteManager : public WebApi::NodeContainer {
public:
    // Creates the children of the schema in their JSON order.
    CMRemoteManager();
    explicit CMRemoteManager(NoChildren) {}
    void BindConfig();
};
class CMWebAPIServer : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMRights : public WebApi::NodeContainer {
public:
    void BindConfig();
    // The one value "rights" of the user: "read", or "read,write".
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMAccess : public WebApi::NodeContainer {
public:
    // Creates the children of the schema in their JSON order.
    CMAccess();
    explicit CMAccess(NoChildren) {}
    void BindConfig();
};
class CMNetworks : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMLockPage : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMDataCollector : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMPermissions : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMContentType : public WebApi::NodeContainer {
public:
    // Creates the fields of one line.
    CMContentType();
    void BindConfig();
    // The whole line of a content-type list: "mask=type".
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMCluster : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMServices : public WebApi::NodeContainer {
public:
    // Creates the children of the schema in their JSON order.
    CMServices();
    explicit CMServices(NoChildren) {}
    void BindConfig();
};
class CMFTPProxy : public WebApi::NodeContainer {
public:
    void BindConfig();
    // The children in a fixed order, the listen list last.
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMHTTPProxy : public WebApi::NodeContainer {
public:
    void BindConfig();
    // The children in a fixed order, the listen list last.
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMIMAPProxy : public WebApi::NodeContainer {
public:
    void BindConfig();
    // The children in a fixed order, the listen list last.
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMPOP3Proxy : public WebApi::NodeContainer {
public:
    void BindConfig();
    // The children in a fixed order, the listen list last.
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMNNTPProxy : public WebApi::NodeContainer {
public:
    void BindConfig();
    // The children in a fixed order, the listen list last.
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMSMTPProxy : public WebApi::NodeContainer {
public:
    void BindConfig();
    // The children in a fixed order, the listen list last.
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMSMTP : public WebApi::NodeContainer {
public:
    CMSMTP();
    explicit CMSMTP(NoChildren) {}
    void BindConfig();
};
class CMSend : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMReceive : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMGreylist : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMIgnoreRule : public WebApi::NodeContainer {
public:
    // Creates the fields of one line.
    CMIgnoreRule();
    void BindConfig();
    // The whole line of a greylist exception: "@domain", an address or a mask.
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMScanSettings : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMVirusFilter : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMAttachmentFilter : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMSpamFilter : public WebApi::NodeContainer {
public:
    CMSpamFilter();
    void BindConfig();
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMPossibleSpam : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMSpam : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMReports : public WebApi::NodeContainer {
public:
    CMReports();
    void BindConfig();
};
class CMHttpReportFilter : public WebApi::NodeContainer {
public:
    CMHttpReportFilter();
    void BindConfig();
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMSmtpReportFilter : public WebApi::NodeContainer {
public:
    CMSmtpReportFilter();
    void BindConfig();
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMInternet : public WebApi::NodeContainer {
public:
    // Creates the children of the schema in their JSON order.
    CMInternet();
    explicit CMInternet(NoChildren) {}
    void BindConfig();
};
class CMWCCP : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMAutoUpdate : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMLogging : public WebApi::NodeContainer {
public:
    CMLogging();
    explicit CMLogging(NoChildren) {}
    void BindConfig();
};
class CMLog_Global : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMLog_Proxy : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMLog_Mail : public WebApi::NodeContainer {
public:
    void BindConfig();
};
class CMLog_Debug : public WebApi::NodeContainer {
public:
    void BindConfig();
};

// Entries of lists: shown under their short name, written under their key.
class CMAlert : public WebApi::NodeObject {
public:
    CMAlert();
    void BindConfig();
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMRemoteManagerUser : public WebApi::NodeObject {
public:
    // The user sections are named "USER_" and the user name.
    CMRemoteManagerUser() { SetNamePrefix("USER_"); }
    void BindConfig();
};
class CMPermissionSet : public WebApi::NodeObject {
public:
    void BindConfig();
};
class CMNetworkRule : public WebApi::NodeObject {
public:
    // Creates the thirteen fields of a rule.
    CMNetworkRule();
    explicit CMNetworkRule(NoChildren) {}
    void BindConfig();
    // The value line: address part, result and the method with its words.
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMGroupPriority : public WebApi::NodeObject {
public:
    void BindConfig();
    // The value line: the group's name.
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMDataCollectorForm : public WebApi::NodeObject {
public:
    void BindConfig();
};
class CMDataCollectorFormField : public WebApi::NodeObject {
public:
    void BindConfig();
    // The value line: key, label (quoted when it holds a blank), "mandatory".
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMRoute : public WebApi::NodeObject {
public:
    CMRoute();
    void BindConfig();
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMScanSetting : public WebApi::NodeObject {
public:
    CMScanSetting();
    void BindConfig();
};
class CMSpamRule : public WebApi::NodeObject {
public:
    // field, result and value, each a key of the rule's section.
    CMSpamRule();
    void BindConfig();
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMAutoreporting : public WebApi::NodeObject {
public:
    CMAutoreporting();
    void BindConfig();
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};
class CMHttpReport : public WebApi::NodeObject {
public:
    CMHttpReport();
    void BindConfig();
    // A report whose type is "smtp" loads nothing and marks itself as
    // belonging to the other list, which its list then drops.
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
    bool BelongsElsewhere() const { return m_elsewhere; }

private:
    bool m_elsewhere = false;
};
class CMSmtpReport : public WebApi::NodeObject {
public:
    CMSmtpReport();
    void BindConfig();
    // A report whose type is "http" loads nothing and marks itself as
    // belonging to the other list, which its list then drops.
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;
    bool BelongsElsewhere() const { return m_elsewhere; }

private:
    bool m_elsewhere = false;
};

}  // namespace ConfModel

#include "webapi/model/CMPermissionRule.h"
