// The SMTP relay's branch of the configuration model: spool path and
// switch, routes, sending and receiving limits with greylisting, and the
// named scan settings with their virus, attachment and spam filters.

#include "webapi/model/CMContainers.h"
#include "webapi/model/CMKeywords.h"
#include "webapi/model/CMValidators.h"
#include "webapi/model/CMValues.h"
#include "webapi/model/SchemaValues.h"
#include "webapi/nodes/NodeObjectLists.h"
#include "webapi/nodes/NodeSeparatedLists.h"

namespace ConfModel {

namespace {

// The limit is set separately for sending and receiving; both start at 50, and changing one does
// not touch the other.
void BuildSend(WebApi::Node* smtp) {
    auto* send = ConfModel::AddChild<CMSend>(smtp, "send");
    AddValue<CMMaxConnections>(send, "max_connections", 50);
    send->BindConfig();
}

// Builds the receiving side with the greylist nested in it. The greylist is completed and bound
// first, then the receive node that holds it.
void BuildReceive(WebApi::Node* smtp) {
    auto* receive = ConfModel::AddChild<CMReceive>(smtp, "receive");
    AddText<CMIpAddress>(receive, "ip", "0.0.0.0");
    AddValue<CMPort>(receive, "port", 25);
    AddValue<CMMaxConnections>(receive, "max_connections", 50);
    AddValue<CMInteger>(receive, "banner_delay", 0);
    auto* greylist = ConfModel::AddChild<CMGreylist>(receive, "greylist");
    AddValue<CMInteger>(greylist, "minlastseen", 20);
    AddValue<CMInteger>(greylist, "timeout", 21600);
    AddValue<CMInteger>(greylist, "ttlwhitelist", 0);
    // The ignore rules are one newline-separated value, not a list of sections, so a rule has no
    // child nodes of its own here.
    ConfModel::AddChild<WebApi::NodeNewlineSeparatedList<CMIgnoreRule>>(greylist, "ignore");
    greylist->BindConfig();
    receive->BindConfig();
}

void BuildVirusFilter(WebApi::Node* setting) {
    auto* filter = ConfModel::AddChild<CMVirusFilter>(setting, "virusfilter");
    AddValue<CMFlag>(filter, "enable", true);
    AddText<CMVirusFilterEmailAction>(filter, "emailaction", "deleteitem");
    // These five flags start off and are appended in the order of this list, so reordering the
    // names reorders the children.
    for (const char* flag : {"recabortfilebad", "encryptedfilebad", "mz_filebad", "savetoquarantine",
                             "sendwarningtosender"})
        AddValue<CMFlag>(filter, flag, false);
    // Stays outside the loop because it starts on, although the warning text that follows starts
    // empty.
    AddValue<CMFlag>(filter, "insertwarning", true);
    AddText<CMString>(filter, "warningtext", "");
    AddText<CMString>(filter, "sendwarningtosendertext", "");
    filter->BindConfig();
}

// Both name lists may stay empty, so a filter without any names is a valid state. The priority
// starts at "white".
void BuildAttachmentFilter(WebApi::Node* setting) {
    auto* filter = ConfModel::AddChild<CMAttachmentFilter>(setting, "attachmentfilter");
    AddValue<CMFlag>(filter, "enable", false);
    AddOptionalList<WebApi::NodeCommaSeparatedList<CMFileName>>(filter, "listwhite");
    AddOptionalList<WebApi::NodeCommaSeparatedList<CMFileName>>(filter, "listblack");
    AddText<CMAttachmentFilterListPriority>(filter, "listpriority", "white");
    AddValue<CMFlag>(filter, "enablewarning", true);
    AddText<CMString>(filter, "insertmailtext", "Attachment blocked by ZORVEK Kestrane");
    AddValue<CMFlag>(filter, "savetoquarantine", false);
    filter->BindConfig();
}

}  // namespace

CMSMTP::CMSMTP() {
    AddText<CMPath>(this, "path", "mail");
    // The service runs the relay only when SERVICES says so.
    AddValue<CMFlag>(this, "enable", false);
    // A route is one value line, whereas the scan settings below are sections of their own.
    ConfModel::AddChild<WebApi::NodeObjectListOfValues<CMRoute>>(this, "routes");
    BuildSend(this);
    BuildReceive(this);
    // The same name is used on two levels: this container holds a single list child, so a setting
    // is reached through scansettings, then scansettings again, then its own name.
    auto* scans = ConfModel::AddChild<CMScanSettings>(this, "scansettings");
    ConfModel::AddChild<WebApi::NodeObjectListOfSections<CMScanSetting>>(scans, "scansettings");
    scans->BindConfig();
    BindConfig();
}

// The first two filters need helpers because their children are added from outside. CMSpamFilter
// fills and binds itself in its constructor, so a plain AddChild is enough for it.
CMScanSetting::CMScanSetting() {
    BuildVirusFilter(this);
    BuildAttachmentFilter(this);
    ConfModel::AddChild<CMSpamFilter>(this, "spamfilter");
    BindConfig();
}

// The levels are texts, "7.0" and "3.0", not numbers, hence AddText. Note that p_spamlevel is a
// child of the filter itself, while the other p_ fields belong to possiblespam.
CMSpamFilter::CMSpamFilter() {
    AddValue<CMFlag>(this, "enable", false);
    AddValue<CMFlag>(this, "alwayscreateheader", false);
    AddText<CMSpamLevel>(this, "spamlevel", "7.0");
    AddText<CMSpamLevel>(this, "p_spamlevel", "3.0");
    // Each rule is a section of its own: a deleted rule takes its section
    // with it.
    ConfModel::AddChild<WebApi::NodeObjectListOfSections<CMSpamRule>>(this, "spamrules");
    // Mirrors the spam node below with p_ names, but has no savetoquarantine flag. Both actions
    // start at "markonly", and the redirect addresses start empty.
    auto* possible = ConfModel::AddChild<CMPossibleSpam>(this, "possiblespam");
    AddText<CMEmailAddress>(possible, "p_redirectaddr", "");
    AddText<CMSpamFilterAction>(possible, "p_spamaction", "markonly");
    AddText<CMString>(possible, "p_subject_tag", "*****POSSIBLE SPAM*****");
    possible->BindConfig();
    auto* spam = ConfModel::AddChild<CMSpam>(this, "spam");
    AddValue<CMFlag>(spam, "savetoquarantine", false);
    AddText<CMString>(spam, "subject_tag", "*****SPAM*****");
    AddText<CMSpamFilterAction>(spam, "spamaction", "markonly");
    AddText<CMEmailAddress>(spam, "redirectaddr", "");
    spam->BindConfig();
    BindConfig();
}

// A null default keeps all three fields required and leaves them without a value, so a rule has to
// bring its own field, result and value. Passing "" would instead give them an empty default.
CMSpamRule::CMSpamRule() {
    AddText<CMSpamRuleField>(this, "field", nullptr);
    AddText<CMSpamRuleResult>(this, "result", nullptr);
    AddText<CMString>(this, "value", nullptr);
    BindConfig();
}

}  // namespace ConfModel
