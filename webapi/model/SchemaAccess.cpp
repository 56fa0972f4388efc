// The access-control branch of the schema: the named lists that rules
// refer to, the network rules with their groups and group priorities, the
// lock page with its data-collector forms, and the permission sets with
// their URL rules.

#include "webapi/model/CMContainers.h"
#include "webapi/model/CMKeywords.h"
#include "webapi/model/CMValidators.h"
#include "webapi/model/CMValues.h"
#include "webapi/model/ModelLists.h"
#include "webapi/model/SchemaValues.h"

namespace ConfModel {

namespace {

// The children are added before BindConfig, because the binding helpers silently skip a child that
// does not exist yet. Binding first would leave the children at their unbound places without any
// error.
void AddNetworks(WebApi::Node* access) {
    auto* networks = ConfModel::AddChild<CMNetworks>(access, "networks");
    // Two levels of list: each sub-section is itself a list of value lines, and each line becomes
    // an element made by the CMGroupPriority factory below.
    ConfModel::AddChild<SectionList<ValueList<CMGroupPriority>>>(networks, "group_priority");
    ConfModel::AddChild<SectionList<WebApi::NodeNewlineSeparatedList<CMIpAddress>>>(networks, "groups");
    ConfModel::AddChild<ValueList<CMNetworkRule>>(networks, "rules");
    networks->BindConfig();
}

void AddLockPage(WebApi::Node* access) {
    auto* lockpage = ConfModel::AddChild<CMLockPage>(access, "lockpage");
    // AddValue records 3600 as the default and then applies an empty text, so the node already
    // shows 3600 before any load.
    AddValue<CMInteger>(lockpage, "session_timeout", 3600);
    auto* collector = ConfModel::AddChild<CMDataCollector>(lockpage, "datacollector");
    AddValue<CMInteger>(collector, "confirm_timeout", 300);
    AddValue<CMInteger>(collector, "confirm_tries", 3);
    ConfModel::AddChild<SectionList<CMDataCollectorForm>>(collector, "forms");
    // The inner node is bound once its own children are complete, then the enclosing lock page.
    collector->BindConfig();
    lockpage->BindConfig();
}

void AddPermissions(WebApi::Node* access) {
    auto* permissions = ConfModel::AddChild<CMPermissions>(access, "permissions");
    ConfModel::AddChild<SectionList<CMPermissionSet>>(permissions, "permission_sets");
    permissions->BindConfig();
}

}  // namespace

// AddChild appends, so the order of these calls is the order of the branches below access. The
// four lists are filled directly, while the nested branches come from the helpers above, which
// bind their own nodes before this one is bound.
CMAccess::CMAccess() {
    // Every list may be in the numbered form ("000 pattern") that the
    // access rules read by its values.
    ConfModel::AddChild<SectionList<WebApi::NodeNewlineSeparatedList_RemoveOrder<CMString>>>(this, "browser_lists");
    ConfModel::AddChild<SectionList<WebApi::NodeNewlineSeparatedList_RemoveOrder<CMContentType>>>(this,
                                                                                                 "contenttype_lists");
    ConfModel::AddChild<SectionList<WebApi::NodeNewlineSeparatedList_RemoveOrder<CMFile>>>(this, "file_lists");
    ConfModel::AddChild<SectionList<WebApi::NodeNewlineSeparatedList_RemoveOrder<CMURL>>>(this, "url_lists");
    AddNetworks(this);
    AddLockPage(this);
    AddPermissions(this);
    BindConfig();
}

// ModelLists.h declares this specialisation, so that other files link to it and do not instantiate
// the general form, which would give an element without its name child. A new specialisation needs
// its declaration there too.
template <>
CMGroupPriority* NewElement<CMGroupPriority>(const char* name) {
    auto* priority = WebApi::NewListElement<CMGroupPriority>(name);
    ConfModel::AddChild<CMString>(priority, "name");
    priority->BindConfig();
    return priority;
}

// A new set starts with both flags on "inherit" and with an empty "extends", so it names no other
// set until a load or a request fills it.
template <>
CMPermissionSet* NewElement<CMPermissionSet>(const char* name) {
    auto* set = WebApi::NewListElement<CMPermissionSet>(name);
    AddText<CMFlagInherited>(set, "encryptedfilebad", "inherit");
    AddText<CMFlagInherited>(set, "mz_filebad", "inherit");
    // The reference type is the set's own class: a set extends another permission set by its name.
    AddText<WebApi::NodeObjectRef<CMPermissionSet>>(set, "extends", "");
    AddText<CMDataSizeWithUnit>(set, "transferlimit", "");
    ConfModel::AddChild<ValueList<CMPermissionRule>>(set, "urls");
    set->BindConfig();
    return set;
}

// Both texts are set while the form is built, so a form created by a request shows them even when
// the request leaves them out.
template <>
CMDataCollectorForm* NewElement<CMDataCollectorForm>(const char* name) {
    auto* form = WebApi::NewListElement<CMDataCollectorForm>(name);
    AddText<CMString>(form, "label_email", "E-mail address");
    AddText<CMString>(form, "mail_subject", "Confirmation link");
    ConfModel::AddChild<ValueList<CMDataCollectorFormField>>(form, "fields");
    form->BindConfig();
    return form;
}

// The three children are made with plain AddChild and get no default here, not even the flag,
// unlike flags made through AddValue.
template <>
CMDataCollectorFormField* NewElement<CMDataCollectorFormField>(const char* name) {
    auto* field = WebApi::NewListElement<CMDataCollectorFormField>(name);
    ConfModel::AddChild<CMDatacollectorFormFieldKey>(field, "key");
    ConfModel::AddChild<CMString>(field, "label");
    ConfModel::AddChild<CMFlag>(field, "mandatory");
    field->BindConfig();
    return field;
}

}  // namespace ConfModel
