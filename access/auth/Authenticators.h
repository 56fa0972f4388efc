#pragma once
// The process-wide authenticators and the binding that hands them to the
// authenticating network rules and to the configuration loads.

#include "access/auth/InternalAuthenticator.h"
#include "access/auth/LdapAuthenticator.h"

class ConfigSnapshot;

class LdapLibrary;

namespace FAuthentication {

Internal& GetInternal();
LDAP& GetLdap();
Authenticator& GetNegotiate();
// The LDAP binding that reads objectSID values (with the optional
// binary-value functions).
LdapLibrary& GetSidLibrary();

// Points the network rules' authenticator calls and the configuration
// load's reload step at these authenticators. Part of BindAuthenticators;
// callable again (tests).
void InstallAuthenticators();

// The service's start-up step: installs the authenticators and binds the
// LDAP library for the SID lookups (a missing library is not an error: LDAP
// rules then refuse everybody and say why once per configuration load).
void BindAuthenticators();

// After every configuration load: the internal store re-reads vxpasswd
// from the configuration manager's directory, then LDAP its settings.
void ReloadAuthenticators(ConfigSnapshot* snapshot);

}  // namespace FAuthentication
