/*
 * Turns every refusal into one ConfigurationNotApplied exception that carries the reason; the
 * account check refuses only when the request names a read-only account, so a null readOnlyAccount
 * lets the change go on.
 */
#include "webapi/nodes/ChangeRight.h"

#include "webapi/nodes/RequestState.h"
#include "webapi/result/WebApiException.h"

namespace WebApi {

void RefuseChange(const char* reason) {
    throw Exception(Result::ConfigurationNotApplied, Result::ConfigurationNotApplied.text, reason);
}

void RefuseReadOnlyAccount(const char* account) {
    FString_G reason;
    reason.Format("The account %s has read rights only", account);
    RefuseChange(reason.CStr());
}

void RequireChangeRight() {
    const char* account = Request().readOnlyAccount;
    if (account != nullptr) RefuseReadOnlyAccount(account);
}

}  // namespace WebApi
