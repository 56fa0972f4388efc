#pragma once
// Lists the bags of a PKCS#12 container as text: attributes, certificates
// and keys as PEM blocks (keys re-encrypted under an output pass phrase).

class CMyStream;

// Option bits of PrintPkcs12.
constexpr unsigned kPkcs12NoKeys = 0x01;
constexpr unsigned kPkcs12NoCertificates = 0x02;
constexpr unsigned kPkcs12Info = 0x04;
constexpr unsigned kPkcs12SkipCertsWithoutKeyId = 0x08;
constexpr unsigned kPkcs12SkipCertsWithKeyId = 0x10;
constexpr unsigned kPkcs12NoPem = 0x20;  // a line of dashes in place of each PEM block

// Reads the container from input (at its position), checks its MAC with the
// pass phrase and writes the listing to output. Keys are written encrypted
// under outPassphrase (null: the empty text). 0 on success, -1 when the
// container cannot be read, its MAC is wrong or a safe or key cannot be
// decrypted.
int PrintPkcs12(CMyStream* input, CMyStream* output, const char* passphrase, const char* outPassphrase,
                unsigned options);
