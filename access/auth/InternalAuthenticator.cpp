/*
 * Checks a name and password against the user store, passing its code on in result.status; only
 * kAccepted returns true.
 */
#include "access/auth/InternalAuthenticator.h"

namespace FAuthentication {

bool Internal::Authenticate(Credentials& credentials, Result& result) {
    FString_G user, password;
    user.AssignFString(credentials.user);
    password.AssignFString(credentials.password);
    result.status = m_store.Check(user.CStr(), password.CStr());
    return result.status == InternalUserStore::kAccepted;
}

}  // namespace FAuthentication
