#pragma once
// The authenticator of the internal user store (vxpasswd).

#include "access/auth/Authenticator.h"
#include "access/auth/InternalUserStore.h"

namespace FAuthentication {

class Internal : public Authenticator {
public:
    // Re-reads vxpasswd.
    void Reload() override { m_store.Load(); }
    // status 0 (true) when the password's digest matches, 1 for an unknown
    // user, 2 for a wrong password.
    bool Authenticate(Credentials& credentials, Result& result) override;

    InternalUserStore& GetStore() { return m_store; }

private:
    InternalUserStore m_store;
};

}  // namespace FAuthentication
