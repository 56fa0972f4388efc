/*
 * Prints a certificate's fields to standard output for a person to read. PrintCertificateInfo goes
 * through them in a fixed order and leaves out the line of a field it cannot obtain. ObjectName
 * supplies the names of algorithms and extensions, TimeFields splits the validity dates, and
 * PrintExtensionValue squeezes each extension onto one line.
 */
#include "net/tls/CertificateInfo.h"

#include <openssl/bio.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

#include "net/tls/Asn1Values.h"

namespace {

// Long name of an object, or its dotted text when the library has none.
void ObjectName(const ASN1_OBJECT* object, bool shortName, char* text, int size) {
    const int nid = OBJ_obj2nid(object);
    const char* name = nid == NID_undef ? nullptr : shortName ? OBJ_nid2sn(nid) : OBJ_nid2ln(nid);
    if (name != nullptr) {
        snprintf(text, static_cast<size_t>(size), "%s", name);
    } else {
        OBJ_obj2txt(text, size, object, 1);
    }
}

bool TimeFields(const ASN1_TIME* time, tm* fields) { return time != nullptr && ASN1_TIME_to_tm(time, fields) == 1; }

// The extension's value as the library prints it, trailing line ends, tabs
// and blanks removed and inner line ends turned into ';'.
void PrintExtensionValue(X509_EXTENSION* extension) {
    // The library can print only to a BIO, so the text is collected in memory, where it can be
    // trimmed before it is shown.
    BIO* memory = BIO_new(BIO_s_mem());
    if (memory == nullptr) return;
    if (X509V3_EXT_print(memory, extension, 0, 0) != 1) {
        (void)BIO_reset(memory);
        // Used for extensions the library cannot print: the reset drops partial output, then the
        // raw value is written with unprintable bytes replaced.
        ASN1_STRING_print(memory, X509_EXTENSION_get_data(extension));
    }
    char* data = nullptr;
    // The data is not null-terminated and belongs to the BIO, so it is handled by length and the
    // BIO is freed last. "a\nb\n" comes out as "a;b".
    long length = BIO_get_mem_data(memory, &data);
    while (length > 0 && (data[length - 1] == '\n' || data[length - 1] == '\t' || data[length - 1] == ' ')) length--;
    for (long i = 0; i < length; i++) putchar(data[i] == '\n' ? ';' : data[i]);
    BIO_free(memory);
}

}  // namespace

void PrintCertificateInfo(X509* certificate) {
    if (certificate == nullptr) return;
    // The encoded version counts from zero: a stored 2 is printed as version 3.
    printf("version: %d\n", static_cast<int>(X509_get_version(certificate)) + 1);
    i32 serial = 0;
    if (Asn1IntegerValue(X509_get0_serialNumber(certificate), &serial)) {
        const u32 value = static_cast<u32>(serial);
        // Splits off the lowest byte: serial 1000 is printed as 3.232. The unsigned cast keeps a
        // value with the top bit set from printing as negative.
        printf("serialNumber: %u.%u\n", value / 256, value % 256);
    }
    const X509_ALGOR* algorithm = X509_get0_tbs_sigalg(certificate);
    if (algorithm != nullptr) {
        const ASN1_OBJECT* object = nullptr;
        X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
        char name[128];
        ObjectName(object, false, name, sizeof name);
        printf("signature: %s\n", name);
    }
    char line[2048];
    if (X509_get_issuer_name(certificate) != nullptr) {
        X509_NAME_oneline(X509_get_issuer_name(certificate), line, sizeof line);
        printf("issuer: %s\n", line);
    }
    if (X509_get_subject_name(certificate) != nullptr) {
        X509_NAME_oneline(X509_get_subject_name(certificate), line, sizeof line);
        printf("subject: %s\n", line);
    }
    tm t{};
    if (TimeFields(X509_get0_notBefore(certificate), &t))
        printf("notBefore: %.4d.%.2d.%.2d %2.d:%.2d\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
    if (TimeFields(X509_get0_notAfter(certificate), &t))
        printf("notAfter: %.4d.%.2d.%.2d %.2d:%.2d\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
    const int count = X509_get_ext_count(certificate);
    if (count > 0) printf("extensions:\n");
    for (int i = 0; i < count; i++) {
        X509_EXTENSION* extension = X509_get_ext(certificate, i);
        char name[64];
        // Short names are used here, such as basicConstraints, while the signature algorithm above
        // gets its long name.
        ObjectName(X509_EXTENSION_get_object(extension), true, name, sizeof name);
        printf("%s = ", name);
        PrintExtensionValue(extension);
        putchar('\n');
    }
    fflush(stdout);
}
