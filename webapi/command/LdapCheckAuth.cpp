/*
 * Checks submitted LDAP settings by performing a real authentication with them. Query takes three
 * strings from the request body, fills a local LdapUrl record that is gone when it returns, and
 * turns the outcome into an empty response or an exception carrying a reason.
 */
#include "webapi/command/LdapCheckAuth.h"

#include "net/ldap/LdapCodes.h"
#include "net/ldap/LdapLibrary.h"
#include "net/ldap/LdapUrl.h"
#include "webapi/info/SessionAccess.h"
#include "webapi/json/JsonValueRef.h"
#include "webapi/result/WebApiException.h"

namespace ConfModel {

namespace {

const char* RequireString(const WebApi::JsonValueRef& body, const char* member) {
    const WebApi::JsonValue& value = body.FindMember(member);
    // ThrowWrongType has to leave by exception, since GetString below counts on a string.
    if (!value.IsString()) body.ThrowWrongType("String");
    return value.GetString();
}

}  // namespace

WebApi::Response LdapCheckAuth::Query(const WebApi::JsonDocument& document) {
    // Comes first, so that a caller without write rights cannot make this host contact a
    // directory.
    detail::RequireWriteRight();
    const WebApi::JsonValueRef body(document, this);
    const char* url = RequireString(body, "url");
    const char* user = RequireString(body, "user");
    const char* password = RequireString(body, "password");
    LdapUrl record;
    if (!record.Parse(url)) throw WebApi::Exception(WebApi::Result::LdapBadUrl, "");
    record.bindDn.SetCStr(user);
    record.bindPassword.SetCStr(password);
    const int code = record.Authenticate(user, password, nullptr, nullptr);
    if (code == 0) return WebApi::Response();
    // Why, as far as the directory or the library says.
    const char* reason = code == kLdapNoSingleEntry   ? "no single entry matches the user"
                         : code == kLdapWrongPassword ? "the directory refused the password"
                         : code == 7                  ? "the password is empty"
                                                      : LdapErrorText(LdapLibrary::Shared(), code);
    throw WebApi::Exception(WebApi::Result::LdapAuthenticationFailed, WebApi::Result::LdapAuthenticationFailed.text,
                            reason);
}

}  // namespace ConfModel
