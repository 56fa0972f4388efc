#pragma once
// The authenticators that the authenticating network rules call. The
// authentication subsystem fills these pointers at start-up; a null pointer
// is an authenticator that is not there, which refuses everybody: an
// internal check then fails (the rule passes on to the next one) and an LDAP
// check asks the client for credentials again.

#include "access/auth/Credentials.h"
#include "core/containers/CMyStringListT.h"

enum class InternalAuthResult { kAccepted, kUnknownUser, kRefused };

struct AccessAuthenticators {
    // Checks user and password against the internal user store.
    InternalAuthResult (*checkInternal)(const FAuthentication::Credentials& credentials) = nullptr;
    // For a user the store does not know: true when password equals the
    // permission set's password, which is then stored for the user.
    bool (*setPasswordIfMatches)(const char* user, const char* password, const char* setPassword) = nullptr;
    // LDAP: true when the credentials are accepted; the user's groups are
    // appended to groups (none when the directory returned none).
    bool (*authenticateLdap)(FAuthentication::Credentials& credentials, CMyStringListT& groups) = nullptr;
};

extern AccessAuthenticators g_accessAuthenticators;
