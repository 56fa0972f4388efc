#pragma once
// One rule of a permission set: one line of its URL rules in the text, such
// as "000 allow urllist list_example". The constructor builds the rule's
// fourteen children in a fixed order (the members of its JSON object) and
// keeps a pointer to each.

#include "webapi/model/CMKeywords.h"
#include "webapi/model/CMValidators.h"
#include "webapi/model/CMValues.h"
#include "webapi/nodes/NodeContainer.h"
#include "webapi/nodes/NodeSeparatedLists.h"

namespace ConfModel {

class CMContentType;

class CMPermissionRule : public WebApi::NodeObject {
public:
    using BrowserListRef = WebApi::NodeObjectRef<WebApi::NodeNewlineSeparatedList_RemoveOrder<CMString>>;
    using FileListRef = WebApi::NodeObjectRef<WebApi::NodeNewlineSeparatedList<CMFile>>;
    using UrlListRef = WebApi::NodeObjectRef<WebApi::NodeNewlineSeparatedList<CMURL>>;
    using ContentTypeListRef = WebApi::NodeObjectRef<WebApi::NodeNewlineSeparatedList<CMContentType>>;

    // "time", "browser_list" (empty) and "time_control" ("none") have
    // defaults and the lists "days", "country", "continent" and
    // "urlfiltercat" may be empty; the other seven children are required.
    // The references point into the access settings' lists.
    CMPermissionRule();
    void BindConfig();
    // The value line: result, criterion with its argument, then the
    // "browser", "days" and "time" pairs.
    void Load() override;
    void SetFromJson(const WebApi::JsonValueRef& value) override;

    CMRuleResult* result;
    WebApi::NodeCommaSeparatedList<CMDaysOfWeek>* days;
    CMTimespan* time;
    BrowserListRef* browserList;
    CMPermissionCriterionType* alternatingId;
    FileListRef* fileList;
    CMFileExtension* file;
    WebApi::NodeCommaSeparatedList<CMString>* country;
    WebApi::NodeCommaSeparatedList<CMString>* continent;
    UrlListRef* urlList;
    CMURL* url;
    ContentTypeListRef* contentTypeList;
    WebApi::NodeCommaSeparatedList<CMString>* urlFilterCat;
    CMTimeControl* timeControl;
};

}  // namespace ConfModel
