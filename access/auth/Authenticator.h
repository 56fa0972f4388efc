#pragma once
// The authenticators that users of the proxy and of the remote manager prove
// who they are against: the internal user store, a directory over LDAP, and
// Negotiate, which exists as a type but confirms nobody. Each is one
// process-wide object (AuthenticatorBinding.cpp); Reload runs after every
// configuration load, Authenticate on any session thread.

#include "access/auth/Credentials.h"
#include "core/containers/CMyStringListT.h"
#include "core/winport/WinTypes.h"

namespace FAuthentication {

// What an authentication answered besides yes or no.
struct Result {
    u32 status = 0;
    CMyStringListT values;  // group values (LDAP)
};

class Authenticator {
public:
    virtual ~Authenticator() = default;
    // Re-reads the authenticator's settings.
    virtual void Reload() = 0;
    // True when the user is authenticated; result.status tells why not.
    // May change credentials (LDAP with useSid replaces the user name).
    virtual bool Authenticate(Credentials& credentials, Result& result) = 0;
};

// Never authenticates anybody.
class Negotiate : public Authenticator {
public:
    void Reload() override {}
    bool Authenticate(Credentials&, Result&) override { return false; }
};

}  // namespace FAuthentication
