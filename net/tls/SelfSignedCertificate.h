#pragma once
// The self-signed server identity that an installation makes for itself
// (the web API's "webapi" pair): a fresh RSA key per installation, never one
// shipped with the program.

#include <openssl/x509.h>

#include "core/winport/WinTypes.h"

// Organisation written into the certificates this system makes.
extern const char kSelfSignedOrganisation[];
// Validity of a new certificate, and how long before its end it is renewed.
constexpr u32 kSelfSignedValidDays = 365;
constexpr u32 kSelfSignedRenewDays = 30;

// Writes basePath + ".key" (2048-bit RSA, PEM, unencrypted, mode 0600 from
// its creation) and basePath + ".crt": an X.509 v3 certificate signed with
// SHA-256 by that key, subject = issuer = C, O, CN as given, a
// subjectAltName of DNS:commonName (plus IP:127.0.0.1 for "localhost"),
// valid kSelfSignedValidDays from now. Both files are written under
// temporary names and renamed, so an existing pair is replaced whole or not
// at all. True when both are in place.
bool WriteSelfSignedPair(const char* basePath, const char* country, const char* organisation,
                         const char* commonName);

// True when certificate is one this system made (self-issued, organisation
// kSelfSignedOrganisation) and ends within kSelfSignedRenewDays of now.
bool SelfSignedNeedsRenewal(X509* certificate);
