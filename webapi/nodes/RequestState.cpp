/*
 * Holds the process-wide request record and the scopes that change one field of it. Each scope
 * saves the earlier value and puts it back, so nested scopes must end in reverse order.
 */
#include "webapi/nodes/RequestState.h"

#include "webapi/result/WebApiException.h"

namespace WebApi {

RequestState& Request() {
    static RequestState state;
    return state;
}

RequestScope::RequestScope(CMyStringListT* text) : m_previous(Request().configText) {
    Request().configText = text;
}

RequestScope::~RequestScope() { Request().configText = m_previous; }

ConfigReadScope::ConfigReadScope() : m_previous(Request().readAllowed) { Request().readAllowed = true; }

ConfigReadScope::~ConfigReadScope() { Request().readAllowed = m_previous; }

CMyStringListT& CurrentConfigText() {
    if (Request().configText == nullptr) ThrowWebApiException();
    return *Request().configText;
}

}  // namespace WebApi
