#pragma once
// The name lists of the URL filter that the rules of the current
// configuration snapshot know: categories, countries and continents, each a
// JSON array of strings in table order without the table's first entry
// ("none").

#include "access/names/UrlFilterNameTable.h"
#include "webapi/nodes/NodeHandler.h"

class AccessControl;

namespace ConfModel {

namespace detail {

class CMRetrieveList : public WebApi::NodeDynamic_JsonResult {
public:
    void WriteJson(WebApi::JsonValue& out) override;

protected:
    // The table of this list in the snapshot's access part.
    virtual const UrlFilterNameTable* Table(const AccessControl& access) const = 0;
};

}  // namespace detail

class CMUDBCategories : public detail::CMRetrieveList {
protected:
    const UrlFilterNameTable* Table(const AccessControl& access) const override;
};

class CMUDBCountries : public detail::CMRetrieveList {
protected:
    const UrlFilterNameTable* Table(const AccessControl& access) const override;
};

class CMUDBContinents : public detail::CMRetrieveList {
protected:
    const UrlFilterNameTable* Table(const AccessControl& access) const override;
};

}  // namespace ConfModel
