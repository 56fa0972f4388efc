#pragma once
// The object lists of the schema. Their elements come from the element
// factories NewElement<T>: a factory builds the element with its children
// and defaults and names it; the list appends it (on load, one per
// sub-section or value line, and for a new name from a request).

#include "webapi/nodes/NodeObjectLists.h"

namespace ConfModel {

// A new element of class T named name, not yet in a list. Classes whose
// constructor builds the children use this form; the others have their own
// factory (specialisations in the schema's files).
template <class T>
T* NewElement(const char* name) {
    return WebApi::NewListElement<T>(name);
}

template <class T>
class SectionList : public WebApi::NodeObjectListOfSections<T> {
public:
    WebApi::NodeConf* CreateElement(const char* name) override { return NewElement<T>(name); }
};

template <class T>
class ValueList : public WebApi::NodeObjectListOfValues<T> {
public:
    WebApi::NodeConf* CreateElement(const char* name) override { return NewElement<T>(name); }
};

class CMRemoteManagerUser;
class CMPermissionSet;
class CMDataCollectorForm;
class CMDataCollectorFormField;
class CMGroupPriority;

template <>
CMRemoteManagerUser* NewElement<CMRemoteManagerUser>(const char* name);
template <>
CMPermissionSet* NewElement<CMPermissionSet>(const char* name);
template <>
CMDataCollectorForm* NewElement<CMDataCollectorForm>(const char* name);
template <>
CMDataCollectorFormField* NewElement<CMDataCollectorFormField>(const char* name);
template <>
CMGroupPriority* NewElement<CMGroupPriority>(const char* name);

}  // namespace ConfModel
