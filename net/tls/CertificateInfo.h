#pragma once
// Lists the signed part of a certificate on standard output, one item a
// line: version, serial number, signature algorithm, names, validity and
// extensions.

#include <openssl/x509.h>

void PrintCertificateInfo(X509* certificate);
