// The binding hooks of the model classes: where the configuration file is
// not laid out like the JSON tree, each class moves its children to their
// places in the file (explicit keys and section paths) and names the
// sections that its references point into.

#include <initializer_list>

#include "webapi/model/CMContainers.h"
#include "webapi/model/ModelBuilder.h"
#include "webapi/nodes/NodePrimitive.h"

namespace ConfModel {

using detail::BindKey;
using detail::BindSection;
using detail::BindTarget;

namespace {

// Gives several JSON children the same key, for places where the file keeps in one entry what JSON
// splits into separate members.
void BindKeys(WebApi::Node& owner, std::initializer_list<const char*> children, const char* key) {
    for (const char* child : children)
        BindKey(owner, child, key);
}

// A proxy's service flag lives in the section SERVICES under the key.
void BindServiceFlag(WebApi::Node& owner, const char* key) {
    // Section and key are set separately, and the flag needs both: for CMFTPProxy, "enable" ends
    // up in SERVICES under FTP, away from the proxy's other settings. The JSON name stays
    // "enable".
    BindSection(owner, "enable", "SERVICES");
    BindKey(owner, "enable", key);
}

}  // namespace

void CMConfig::BindConfig() { SetKey(""); }

void CMGlobal::BindConfig() {
    SetKey("");
    // The file keeps the LDAP settings below the access networks, while JSON has them as a child
    // of this node.
    BindSection(*this, "ldap", "ACCESS/NETWORKS/LDAP");
    BindKey(*this, "paths", "");
    BindKey(*this, "alerts", "");
}

void CMLDAP::BindConfig() { SetKey(""); }

void CMAlert::BindConfig() { BindKeys(*this, {"email", "path"}, "ARGS"); }

void CMRemoteManager::BindConfig() {
    BindKey(*this, "users", "");
    // Only the section is set here; CMWebAPIServer::BindConfig sets its own key, so a change of
    // place has to look at both.
    BindSection(*this, "webapiserver", "");
}

void CMWebAPIServer::BindConfig() { SetKey("WEBAPI_SERVER"); }

void CMNetworks::BindConfig() { BindKey(*this, "rules", ""); }

void CMNetworkRule::BindConfig() {
    // These children are references, so BindTarget names the section that holds the entries they
    // point to and does not move the children themselves. If such a section gets another path, its
    // target here must follow.
    BindTarget(*this, "permission_set", "ACCESS/PERMISSIONS");
    BindTarget(*this, "form", "ACCESS/LOCKPAGE/DATACOLLECTOR/FORMS");
    BindTarget(*this, "network_group", "ACCESS/NETWORKS/GROUPS");
    BindTarget(*this, "group_priority", "ACCESS/NETWORKS/GROUP_PRIORITY");
}

void CMPermissions::BindConfig() { BindKey(*this, "permission_sets", ""); }

void CMPermissionSet::BindConfig() { BindTarget(*this, "extends", "access/permissions"); }

void CMPermissionRule::BindConfig() {
    BindTarget(*this, "browser_list", "ACCESS/BROWSER_LISTS");
    BindTarget(*this, "filelist", "ACCESS/FILE_LISTS");
    BindTarget(*this, "urllist", "ACCESS/URL_LISTS");
    BindTarget(*this, "contenttypelist", "ACCESS/CONTENTTYPE_LISTS");
}

void CMServices::BindConfig() {
    SetKey("");
    // These keys place the proxies' own settings. Their "enable" flags are not found there, since
    // each proxy class sends its flag to SERVICES through BindServiceFlag.
    BindKey(*this, "ftpproxy", "FTP_PROXY");
    BindKey(*this, "httpproxy", "HTTP_PROXY");
    BindKey(*this, "smtpproxy", "SMTP_PROXY");
    BindKey(*this, "imapproxy", "IMAP_PROXY");
    BindKey(*this, "nntpproxy", "NNTP_PROXY");
    BindKey(*this, "pop3proxy", "POP3_PROXY");
}

void CMFTPProxy::BindConfig() { BindServiceFlag(*this, "FTP"); }

void CMHTTPProxy::BindConfig() {
    BindServiceFlag(*this, "HTTP");
    // Among the proxies only HTTP gets a default for its flag here, so it counts as enabled when
    // no value is given. If the child is not a NodeBoolean, the cast yields null and no default is
    // set.
    if (auto* flag = dynamic_cast<WebApi::NodeBoolean*>(FindChild("enable"))) flag->SetDefault(true);
}

void CMIMAPProxy::BindConfig() {
    BindServiceFlag(*this, "IMAP");
    // Mail and news proxies have no scan settings of their own: IMAP, POP3, NNTP and SMTP all
    // refer to the one set below SMTP, which CMRoute uses too.
    BindTarget(*this, "scanner_rule", "SMTP/SCANSETTINGS");
}

void CMPOP3Proxy::BindConfig() {
    BindServiceFlag(*this, "POP3");
    BindTarget(*this, "scanner_rule", "SMTP/SCANSETTINGS");
}

void CMNNTPProxy::BindConfig() {
    BindServiceFlag(*this, "NNTP");
    BindTarget(*this, "scanner_rule", "SMTP/SCANSETTINGS");
}

void CMSMTPProxy::BindConfig() {
    // SMTP_T is the flag of the proxy, while CMSMTP below uses SMTP. The two keys must stay
    // different, or both nodes would share one flag in SERVICES.
    BindServiceFlag(*this, "SMTP_T");
    BindTarget(*this, "scanner_rule", "SMTP/SCANSETTINGS");
}

void CMSMTP::BindConfig() { BindServiceFlag(*this, "SMTP"); }

// The child is called "scan_rule" here but "scanner_rule" in the proxies. Child names are plain
// strings, so the compiler does not notice a mix-up.
void CMRoute::BindConfig() { BindTarget(*this, "scan_rule", "SMTP/SCANSETTINGS"); }

void CMScanSettings::BindConfig() { BindKey(*this, "scansettings", ""); }

void CMSpamFilter::BindConfig() { BindKeys(*this, {"possiblespam", "spam"}, ""); }

void CMReports::BindConfig() {
    BindKeys(*this, {"http_reports", "smtp_reports"}, "");
    BindSection(*this, "autoreporting", "");
}

// Days of the month and days of the week share the entry DAYS, so a change to how one of them is
// stored also affects the other.
void CMAutoreporting::BindConfig() { BindKeys(*this, {"days_month", "days_week"}, "DAYS"); }

void CMHttpReport::BindConfig() {
    BindKey(*this, "httpreportfilter", "FILTER");
    // Both shape flags belong to the single entry SHAPE, just as in CMSmtpReport; the two classes
    // should be changed together.
    BindKeys(*this, {"shape_bar", "shape_pie"}, "SHAPE");
}

void CMSmtpReport::BindConfig() {
    BindKey(*this, "smtpreportfilter", "FILTER");
    BindKeys(*this, {"shape_bar", "shape_pie"}, "SHAPE");
}

void CMHttpReportFilter::BindConfig() {
    // The detail flags share one entry as well. The mail variant below has a fourth,
    // "filter_flag_group_infected", which web reports lack.
    BindKeys(*this, {"filter_flag_group_details", "filter_flag_group_blocked", "filter_flag_group_all"}, "flag");
}

void CMSmtpReportFilter::BindConfig() {
    BindKeys(*this,
             {"filter_flag_group_details", "filter_flag_group_blocked", "filter_flag_group_infected",
              "filter_flag_group_all"},
             "flag");
}

void CMInternet::BindConfig() {
    // Here the node places itself, section and key both, instead of moving its children.
    SetSectionPath("INTERNET");
    SetKey("PROXY");
}

void CMLogging::BindConfig() {
    // Puts the four log nodes side by side into the section LOG; their keys stay as they are,
    // which keeps them apart there.
    for (const char* child : {"log_global", "log_proxy", "log_mail", "log_debug"})
        BindSection(*this, child, "LOG");
}

// Classes whose nodes keep the default place.
void CMAlerts::BindConfig() {}
// An empty body still has to exist, because the class declares the hook and the program would not
// link without it. A class whose file layout departs from the JSON tree gets its bindings in this
// body.
void CMPaths::BindConfig() {}
void CMMessenger::BindConfig() {}
void CMRemoteManagerUser::BindConfig() {}
void CMRights::BindConfig() {}
void CMAccess::BindConfig() {}
void CMContentType::BindConfig() {}
void CMGroupPriority::BindConfig() {}
void CMLockPage::BindConfig() {}
void CMDataCollector::BindConfig() {}
void CMDataCollectorForm::BindConfig() {}
void CMDataCollectorFormField::BindConfig() {}
void CMCluster::BindConfig() {}
void CMSend::BindConfig() {}
void CMReceive::BindConfig() {}
void CMGreylist::BindConfig() {}
void CMIgnoreRule::BindConfig() {}
void CMScanSetting::BindConfig() {}
void CMVirusFilter::BindConfig() {}
void CMAttachmentFilter::BindConfig() {}
void CMPossibleSpam::BindConfig() {}
void CMSpam::BindConfig() {}
void CMSpamRule::BindConfig() {}
void CMWCCP::BindConfig() {}
void CMAutoUpdate::BindConfig() {}
void CMLog_Global::BindConfig() {}
void CMLog_Proxy::BindConfig() {}
void CMLog_Mail::BindConfig() {}
void CMLog_Debug::BindConfig() {}

}  // namespace ConfModel
