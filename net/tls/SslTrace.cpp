/*
 * Turns one SSL or TLS protocol message into a single trace line. FormatSslMessage picks up to
 * three descriptive fields by protocol version and content type, translating numeric codes through
 * the static tables, then prints the fixed part and fills the remaining room with a hex and
 * character dump. It keeps no state between calls, and the caller's buffer receives the line.
 */
#include "net/tls/SslTrace.h"

#include <openssl/ssl.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "net/tls/CSslConnection.h"

namespace {

struct Name {
    int value;
    const char* text;
};

const char* Lookup(const Name* table, int value) {
    for (; table->text != nullptr; table++)
        if (table->value == value) return table->text;
    return "???";
}

const Name kVersions[] = {{0x0300, "SSL 3.0"}, {0x0301, "TLS 1.0"}, {0x0302, "TLS 1.1"}, {0x0303, "TLS 1.2"},
                          {0x0304, "TLS 1.3"}, {2, "SSL 2.0"},      {0, nullptr}};

const Name kSsl2Messages[] = {{1, "CLIENT-HELLO"},      {2, "CLIENT-MASTER-KEY"},   {3, "CLIENT-FINISHED"},
                              {4, "SERVER-HELLO"},      {5, "SERVER-VERIFY"},       {6, "SERVER-FINISHED"},
                              {7, "REQUEST-CERTIFICATE"}, {8, "CLIENT-CERTIFICATE"}, {0, nullptr}};

const Name kSsl2Errors[] = {{1, "NO-CIPHER-ERROR"},
                            {2, "NO-CERTIFICATE-ERROR"},
                            {4, "BAD-CERTIFICATE-ERROR"},
                            {6, "UNSUPPORTED-CERTIFICATE-TYPE-ERROR"},
                            {0, nullptr}};

const Name kAlertLevels[] = {{1, "warning"}, {2, "fatal"}, {0, nullptr}};

const Name kAlerts[] = {{0, "close_notify"},           {10, "unexpected_message"},
                        {20, "bad_record_mac"},        {21, "decryption_failed"},
                        {22, "record_overflow"},       {30, "decompression_failure"},
                        {40, "handshake_failure"},     {42, "bad_certificate"},
                        {43, "unsupported_certificate"}, {44, "certificate_revoked"},
                        {45, "certificate_expired"},   {46, "certificate_unknown"},
                        {47, "illegal_parameter"},     {48, "unknown_ca"},
                        {49, "access_denied"},         {50, "decode_error"},
                        {51, "decrypt_error"},         {60, "export_restriction"},
                        {70, "protocol_version"},      {71, "insufficient_security"},
                        {80, "internal_error"},        {90, "user_canceled"},
                        {100, "no_renegotiation"},     {-1, nullptr}};

const Name kHandshakes[] = {{0, "HelloRequest"},       {1, "ClientHello"},        {2, "ServerHello"},
                            {11, "Certificate"},       {12, "ServerKeyExchange"}, {13, "CertificateRequest"},
                            {14, "ServerHelloDone"},   {15, "CertificateVerify"}, {16, "ClientKeyExchange"},
                            {20, "Finished"},          {-1, nullptr}};

}  // namespace

char* FormatSslMessage(const CSslConnection* connection, char* buffer, u32 size, int direction, int version,
                       int contentType, const void* data, u32 length) {
    if (buffer == nullptr || size == 0) return buffer;
    buffer[0] = 0;
    if (size <= 5) return buffer;
    // data must hold length bytes; it is not read when length is 0.
    const u8* bytes = static_cast<const u8*>(data);
    const char* fields[3] = {"", "", ""};
    char subject[256];
    if (version == 2) {
        if (length == 0) {
            fields[1] = "???";
        } else if (bytes[0] == 0) {
            fields[1] = "ERROR:";
            // The error code is two bytes, high byte first: 00 00 04 gives 4,
            // "BAD-CERTIFICATE-ERROR". A message under 3 bytes has no complete code.
            fields[2] = length < 3 ? "???" : Lookup(kSsl2Errors, (bytes[1] << 8) | bytes[2]);
        } else {
            fields[1] = Lookup(kSsl2Messages, bytes[0]);
        }
    } else if (version >= 0x0300 && version <= 0x0304) {
        // TLS 1.1 to 1.3 carry the same record types as SSL 3.0 and TLS 1.0.
        SSL* ssl = connection != nullptr ? connection->GetSsl() : nullptr;
        switch (contentType) {
        case 20:
            fields[0] = "ChangeCipherSpec";
            // SSL_get_cipher_name gives "(NONE)" while no cipher is agreed, so the field does not
            // become null.
            if (length > 0 && ssl != nullptr) fields[1] = SSL_get_cipher_name(ssl);
            break;
        case 21:
            fields[0] = "Alert";
            if (length == 2) {
                fields[1] = Lookup(kAlertLevels, bytes[0]);
                fields[2] = Lookup(kAlerts, bytes[1]);
            } else {
                fields[1] = "???";
            }
            break;
        case 22:
            fields[0] = "Handshake";
            fields[1] = length > 0 ? Lookup(kHandshakes, bytes[0]) : "???";
            // subject is declared at function level so that text placed in it is still alive when
            // the snprintf below reads the fields.
            if (length > 0 && bytes[0] == 11) fields[2] = GetPeerCertificateSubject(connection, subject, sizeof subject);
            break;
        default:
            break;
        }
    }
    // All writing below stays within limit, terminator included: a size of 64 gives limit 59, so
    // at most 58 characters. The early return for sizes up to 5 keeps this subtraction from
    // wrapping or giving 0.
    const u32 limit = size - 5;
    int used = snprintf(buffer, limit, "%s, %s, %s, %s, %s, len:%u", direction == 0 ? "read " : "write",
                        Lookup(kVersions, version), fields[0], fields[1], fields[2], length);
    if (used < 0) used = 0;
    // snprintf returns the length the whole text would have had, so a cut line is clamped to limit
    // - 1, where its terminator stands.
    u32 n = static_cast<u32>(used) < limit ? static_cast<u32>(used) : limit - 1;
    if (length == 0 || n + 1 >= limit) return buffer;
    auto put = [&](char c) {
        // Characters that no longer fit are dropped, which always leaves a place for the
        // terminator written at the end.
        if (n + 1 < limit) buffer[n++] = c;
    };
    put(',');
    put(' ');
    for (u32 i = 0; i < length && i < 8; i++) {
        char hex[4];
        snprintf(hex, sizeof hex, " %.2X", bytes[i]);
        for (int k = 0; k < 3; k++) put(hex[k]);
    }
    put(' ');
    put(' ');
    // Stopping when the buffer is full keeps a long message from being walked to its end for
    // nothing.
    for (u32 i = 0; i < length && n + 1 < limit; i++) {
        const int c = bytes[i];
        // Bytes from 128 up become '.' before the locale-dependent character tests are asked.
        put(c < 128 && (isalnum(c) || ispunct(c) || c == ' ') ? static_cast<char>(c) : '.');
    }
    buffer[n] = 0;
    return buffer;
}
