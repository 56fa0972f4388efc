#pragma once
// Result codes of the LDAP operations beyond the library's own.

constexpr int kLdapMailboxNotFound = -9000001;
constexpr int kLdapMailboxNotFound2 = -9000002;
constexpr int kLdapDomainNotFound = -9000003;
constexpr int kLdapMailboxDisabled = -9000004;
constexpr int kLdapMailboxOverQuota = -9000005;
// No entry, or more than one, matched a user name.
constexpr int kLdapNoSingleEntry = -9000006;
// The user's own bind was refused (the library's 49).
constexpr int kLdapWrongPassword = -9000007;
// The directory answered with a referral to another server, which is
// never followed.
constexpr int kLdapReferralRefused = -9000008;
