#pragma once
// "command/ldap/checkauth": tries LDAP settings and credentials before they
// are saved. POST {"url", "user", "password"} (all strings): binds as the
// user, looks the user up with the URL's filter and binds as that entry.
// Needs write rights. The URL and credentials come from the client: the
// directory server named in the URL is contacted from this host.

#include "webapi/nodes/NodeHandler.h"

namespace ConfModel {

class LdapCheckAuth : public WebApi::NodeDynamic_JsonQuery {
public:
    // NotAuthorized without write rights; WrongInputType for a body that
    // is not an object or a member that is missing or not a string;
    // LdapBadUrl for a URL that does not parse. Answers Ok or
    // LdapAuthenticationFailed.
    WebApi::Response Query(const WebApi::JsonDocument& document) override;
};

}  // namespace ConfModel
