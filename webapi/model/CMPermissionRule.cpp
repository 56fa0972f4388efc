/*
 * Builds the child nodes of a permission rule and keeps them in the rule's pointers. Reference
 * serves the four children that name a list kept elsewhere in the configuration: it adds the
 * child, then ties it to the section holding those lists. The constructor adds the children first,
 * adjusts defaults and required flags through the pointers, and binds the rule last.
 */
#include "webapi/model/CMContainers.h"
#include "webapi/model/ModelBuilder.h"

namespace ConfModel {

namespace {

template <class T>
T* Reference(WebApi::Node* owner, const char* name, const char* target) {
    T* node = ConfModel::AddChild<T>(owner, name);
    node->SetTargetSection(target);
    return node;
}

}  // namespace

CMPermissionRule::CMPermissionRule() {
    result = ConfModel::AddChild<CMRuleResult>(this, "result");
    days = ConfModel::AddChild<WebApi::NodeCommaSeparatedList<CMDaysOfWeek>>(this, "days");
    time = ConfModel::AddChild<CMTimespan>(this, "time");
    browserList = Reference<BrowserListRef>(this, "browser_list", "/config/access/browser_lists");
    alternatingId = ConfModel::AddChild<CMPermissionCriterionType>(this, "alternating_id");
    fileList = Reference<FileListRef>(this, "filelist", "/config/access/file_lists");
    file = ConfModel::AddChild<CMFileExtension>(this, "file");
    country = ConfModel::AddChild<WebApi::NodeCommaSeparatedList<CMString>>(this, "country");
    continent = ConfModel::AddChild<WebApi::NodeCommaSeparatedList<CMString>>(this, "continent");
    urlList = Reference<UrlListRef>(this, "urllist", "/config/access/url_lists");
    url = ConfModel::AddChild<CMURL>(this, "url");
    contentTypeList = Reference<ContentTypeListRef>(this, "contenttypelist", "/config/access/contenttype_lists");
    urlFilterCat = ConfModel::AddChild<WebApi::NodeCommaSeparatedList<CMString>>(this, "urlfiltercat");
    timeControl = ConfModel::AddChild<CMTimeControl>(this, "time_control");
    // An empty default lets an object leave the member out.
    time->SetDefault("");
    browserList->SetDefault("");
    timeControl->SetDefault("none");
    // The default serves an object without this member; the value serves a rule that nothing has
    // filled yet.
    timeControl->SetValueText("none");
    // An empty criterion list is written as "none"; a rule without days has
    // none.
    for (WebApi::Node* list : {static_cast<WebApi::Node*>(days), static_cast<WebApi::Node*>(country),
                               static_cast<WebApi::Node*>(continent), static_cast<WebApi::Node*>(urlFilterCat)})
        list->SetRequired(false);
    BindConfig();
}

}  // namespace ConfModel
