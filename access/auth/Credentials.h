#pragma once
// What a client presented to authenticate: filled by the gateway from the
// request (proxy credentials, the front end's user name) and read by the
// authenticating network rules.

#include "core/strings/FString.h"

namespace FAuthentication {

struct Credentials {
    using t_password = FString_G;

    FString_G text;        // authenticator-specific text
    FString_G user;        // user name; empty when none was sent
    t_password password;   // password or token
    bool useSid = false;   // LDAP: the user name becomes the user's SID text

    void Clear() {
        text.Empty();
        user.Empty();
        password.Empty();
        useSid = false;
    }
};

}  // namespace FAuthentication
