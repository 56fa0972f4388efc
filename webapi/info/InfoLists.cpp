/*
 * Answers the URL filter's name lists from the current configuration snapshot. WriteJson takes a
 * reference to the snapshot, asks the subclass's Table for its name table and copies the names
 * into a JSON array. Without a snapshot, a fitting access part or a table, the array stays empty.
 */
#include "webapi/info/InfoLists.h"

#include <string.h>

#include "access/build/AccessControl.h"
#include "config/ConfigSnapshot.h"
#include "webapi/json/JsonResponse.h"

namespace ConfModel {

namespace detail {

namespace {

// A reference to the current snapshot for one scope.
struct CurrentSnapshot {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    ~CurrentSnapshot() { ConfigSnapshot::ReleaseRef(snapshot); }
};

}  // namespace

void CMRetrieveList::WriteJson(WebApi::JsonValue& out) {
    WebApi::JsonAllocator& allocator = WebApi::CurrentJsonAllocator();
    out.SetArray();
    // Holds the reference until the function returns, since the table and its names are reached
    // through the snapshot.
    CurrentSnapshot current;
    ConfigSnapshot* snapshot = current.snapshot;
    if (snapshot == nullptr) return;
    const AccessControl* access = dynamic_cast<const AccessControl*>(snapshot->accessControl);
    const UrlFilterNameTable* table = access != nullptr ? Table(*access) : nullptr;
    // The names are copied, so the snapshot may go once the list is built.
    for (u32 i = 1; table != nullptr && i < table->count; ++i) {
        // A table with count 3 gives entries 1 and 2; a count of 0 or 1 gives an empty array.
        const char* name = table->Name(i);
        out.PushBack(WebApi::JsonValue(name, static_cast<rapidjson::SizeType>(strlen(name)), allocator), allocator);
    }
}

}  // namespace detail

const UrlFilterNameTable* CMUDBCategories::Table(const AccessControl& access) const { return access.categoryNames; }
const UrlFilterNameTable* CMUDBCountries::Table(const AccessControl& access) const { return access.countryNames; }
const UrlFilterNameTable* CMUDBContinents::Table(const AccessControl& access) const { return access.continentNames; }

}  // namespace ConfModel
