/*
 * Walks a PKCS#12 container from the outside in and prints what it meets. PrintPkcs12 decodes the
 * container and checks its MAC, PrintSafes opens the safes, PrintBags and PrintBag go through
 * their bags, and PrintAttributes and PrintKey write the details. One Dump value carries the
 * output, both pass phrases and the options down these levels. A false result from a lower level
 * stops the walk and becomes -1 at the top, and text already written stays in the output.
 */
#include "net/tls/Pkcs12Dump.h"

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstring>

#include "net/tls/LegacyPkcs12.h"
#include "net/tls/SslStreamBio.h"

namespace {

const char kDashes[] = "-------------\n";

// The pointers are borrowed for the length of one PrintPkcs12 call. passphrase opens the
// container, outPassphrase protects the printed keys, and options is a set of kPkcs12 bits.
struct Dump {
    BIO* out;
    const char* passphrase;
    const char* outPassphrase;
    unsigned options;
};

// A null stack means that the bag or key carries no attribute field, an empty one that the field
// is there without entries; the two give different text. For an attribute with several values the
// first alone is shown.
void PrintAttributes(BIO* out, const STACK_OF(X509_ATTRIBUTE)* attributes, const char* title) {
    if (attributes == nullptr) {
        BIO_printf(out, "%s: <No Attributes>\n", title);
        return;
    }
    if (sk_X509_ATTRIBUTE_num(attributes) == 0) {
        BIO_printf(out, "%s: <Empty Attributes>\n", title);
        return;
    }
    BIO_printf(out, "%s\n", title);
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); i++) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        ASN1_OBJECT* object = X509_ATTRIBUTE_get0_object(attribute);
        BIO_printf(out, "    ");
        const int nid = OBJ_obj2nid(object);
        if (nid != NID_undef) {
            BIO_printf(out, "%s: ", OBJ_nid2ln(nid));
        } else {
            i2a_ASN1_OBJECT(out, object);
            BIO_printf(out, ": ");
        }
        if (X509_ATTRIBUTE_count(attribute) == 0) {
            BIO_printf(out, "<No Values>\n");
            continue;
        }
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
        switch (value->type) {
        case V_ASN1_OCTET_STRING:
        case V_ASN1_BIT_STRING: {
            const ASN1_STRING* s = value->value.asn1_string;
            const unsigned char* bytes = ASN1_STRING_get0_data(s);
            for (int j = 0; j < ASN1_STRING_length(s); j++) BIO_printf(out, "%02X ", bytes[j]);
            BIO_printf(out, "\n");
            break;
        }
        case V_ASN1_BMPSTRING: {
            const ASN1_STRING* s = value->value.bmpstring;
            // BMP strings hold two bytes per character, high byte first: 00 61 00 62 becomes "ab".
            // The result is a new string, or null when the conversion fails, which prints as an
            // empty line.
            char* text = OPENSSL_uni2asc(ASN1_STRING_get0_data(s), ASN1_STRING_length(s));
            BIO_printf(out, "%s\n", text != nullptr ? text : "");
            OPENSSL_free(text);
            break;
        }
        default:
            BIO_printf(out, "<Unsupported tag %d>\n", value->type);
            break;
        }
    }
}

bool PrintKey(const Dump& dump, const PKCS8_PRIV_KEY_INFO* info) {
    PrintAttributes(dump.out, PKCS8_pkey_get0_attrs(info), "Key Attributes");
    // With kPkcs12NoPem the key is not converted, so a key of a type the library cannot load is
    // still listed by its attributes.
    if (dump.options & kPkcs12NoPem) return BIO_puts(dump.out, kDashes) > 0;
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    if (key == nullptr) return false;
    // DES-CBC is only in OpenSSL 3's legacy provider: the key is encrypted
    // with AES-256-CBC.
    const char* pass = dump.outPassphrase != nullptr ? dump.outPassphrase : "";
    // An empty pass phrase goes in as a non-null pointer with length 0. With a null pointer the
    // library would turn to its default callback, which asks at the terminal.
    const bool ok = PEM_write_bio_PrivateKey(dump.out, key, EVP_aes_256_cbc(),
                                             reinterpret_cast<const unsigned char*>(pass),
                                             static_cast<int>(strlen(pass)), nullptr, nullptr) == 1;
    EVP_PKEY_free(key);
    return ok;
}

// The algorithm's long name and iteration count of a shrouded key.
void PrintShroudInfo(BIO* out, const PKCS12_SAFEBAG* bag) {
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
    const ASN1_OBJECT* object = nullptr;
    const void* parameter = nullptr;
    int parameterType = 0;
    X509_ALGOR_get0(&object, &parameterType, &parameter, algorithm);
    long iterations = 0;
    const ASN1_TYPE* type = algorithm->parameter;
    // PBES2 nests the count one level deeper, in the parameters of its key derivation function,
    // while the older schemes keep it directly in theirs. The count stays 0 when the parameters do
    // not decode or the function is not PBKDF2; a failed unpack yields null, which the free
    // functions accept.
    if (OBJ_obj2nid(object) == NID_pbes2) {
        PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), type));
        if (pbe2 != nullptr && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2) {
            PBKDF2PARAM* kdf = static_cast<PBKDF2PARAM*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
            if (kdf != nullptr) iterations = ASN1_INTEGER_get(kdf->iter);
            PBKDF2PARAM_free(kdf);
        }
        PBE2PARAM_free(pbe2);
    } else {
        PBEPARAM* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), type));
        if (pbe != nullptr) iterations = ASN1_INTEGER_get(pbe->iter);
        PBEPARAM_free(pbe);
    }
    BIO_printf(out, "Shrouded Keybag: %s, Iteration %ld\n", OBJ_nid2ln(OBJ_obj2nid(object)), iterations);
}

// Declared ahead because a bag can hold further bags: PrintBag and PrintBags call each other.
bool PrintBags(const Dump& dump, const STACK_OF(PKCS12_SAFEBAG)* bags);

bool PrintBag(const Dump& dump, const PKCS12_SAFEBAG* bag) {
    BIO* out = dump.out;
    const bool info = (dump.options & kPkcs12Info) != 0;
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_keyBag:
        if (info) BIO_printf(out, "Key bag\n");
        if (dump.options & kPkcs12NoKeys) return true;
        PrintAttributes(out, PKCS12_SAFEBAG_get0_attrs(bag), "Bag Attributes");
        return PrintKey(dump, PKCS12_SAFEBAG_get0_p8inf(bag));
    case NID_pkcs8ShroudedKeyBag: {
        if (info) PrintShroudInfo(out, bag);
        // Leaving before the decryption means that a listing without keys succeeds even if a key
        // does not open with the pass phrase.
        if (dump.options & kPkcs12NoKeys) return true;
        PrintAttributes(out, PKCS12_SAFEBAG_get0_attrs(bag), "Bag Attributes");
        const char* pass = dump.passphrase;
        PKCS8_PRIV_KEY_INFO* key =
            PKCS12_decrypt_skey(bag, pass, pass != nullptr ? static_cast<int>(strlen(pass)) : 0);
        if (key == nullptr) return false;
        const bool ok = PrintKey(dump, key);
        PKCS8_PRIV_KEY_INFO_free(key);
        return ok;
    }
    case NID_certBag: {
        if (info) BIO_printf(out, "Certificate bag\n");
        if (dump.options & kPkcs12NoCertificates) return true;
        // A local key id is the usual mark of a certificate that belongs to a private key in the
        // container. Option 0x10 skips such certificates, 0x08 skips the others, and with both
        // bits set none is printed.
        const bool keyId = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID) != nullptr;
        if (keyId && (dump.options & kPkcs12SkipCertsWithKeyId)) return true;
        if (!keyId && (dump.options & kPkcs12SkipCertsWithoutKeyId)) return true;
        PrintAttributes(out, PKCS12_SAFEBAG_get0_attrs(bag), "Bag Attributes");
        // Another certificate kind counts as handled once its attributes are printed.
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return true;
        X509* certificate = PKCS12_SAFEBAG_get1_cert(bag);
        if (certificate == nullptr) return false;
        char line[2048];
        X509_NAME_oneline(X509_get_subject_name(certificate), line, sizeof line);
        BIO_printf(out, "subject=%s", line);
        X509_NAME_oneline(X509_get_issuer_name(certificate), line, sizeof line);
        BIO_printf(out, "\nissuer=%s\n", line);
        const bool ok =
            (dump.options & kPkcs12NoPem) ? BIO_puts(out, kDashes) > 0 : PEM_write_bio_X509(out, certificate) == 1;
        X509_free(certificate);
        return ok;
    }
    case NID_safeContentsBag:
        if (info) BIO_printf(out, "Safe Contents bag\n");
        PrintAttributes(out, PKCS12_SAFEBAG_get0_attrs(bag), "Bag Attributes");
        return PrintBags(dump, PKCS12_SAFEBAG_get0_safes(bag));
    default:
        BIO_printf(out, "Warning unsupported bag type: ");
        i2a_ASN1_OBJECT(out, PKCS12_SAFEBAG_get0_type(bag));
        BIO_printf(out, "\n");
        return true;
    }
}

bool PrintBags(const Dump& dump, const STACK_OF(PKCS12_SAFEBAG)* bags) {
    // The count of a null stack is -1, so the loop does not run and the result is true.
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); i++)
        if (!PrintBag(dump, sk_PKCS12_SAFEBAG_value(bags, i))) return false;
    return true;
}

bool PrintSafes(const Dump& dump, PKCS12* container) {
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(container);
    if (safes == nullptr) return false;
    bool ok = true;
    const char* pass = dump.passphrase;
    const int passLength = pass != nullptr ? static_cast<int>(strlen(pass)) : 0;
    for (int i = 0; ok && i < sk_PKCS7_num(safes); i++) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        switch (OBJ_obj2nid(safe->type)) {
        case NID_pkcs7_data:
            bags = PKCS12_unpack_p7data(safe);
            break;
        case NID_pkcs7_encrypted:
            bags = PKCS12_unpack_p7encdata(safe, pass, passLength);
            break;
        default:
            // This goes on with the next safe and leaves ok as it was: a safe of another type,
            // such as one enveloped for a public key, is passed over silently.
            continue;
        }
        // Null bags mean that the safe could not be decoded or decrypted, which ends the loop
        // through ok. Freeing a null stack below does nothing.
        ok = bags != nullptr && PrintBags(dump, bags);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return ok;
}

}  // namespace

int PrintPkcs12(CMyStream* input, CMyStream* output, const char* passphrase, const char* outPassphrase,
                unsigned options) {
    if (input == nullptr || output == nullptr) return -1;
    // Older containers hold RC2-40 certificate bags, which only the legacy
    // provider decrypts.
    LegacyPkcs12Scope legacy;
    // The scope above must stay alive until the listing is done, since the MAC check, the safes
    // and the shrouded keys all use the thread's default library context.
    BIO* in = NewStreamBio(input, kStreamBioKeep);
    PKCS12* container = in != nullptr ? d2i_PKCS12_bio(in, nullptr) : nullptr;
    BIO_free(in);
    if (container == nullptr) return -1;
    const int passLength = passphrase != nullptr ? static_cast<int>(strlen(passphrase)) : 0;
    bool ok = PKCS12_verify_mac(container, passphrase, passLength) == 1;
    // The output BIO is made only after the MAC matches, so a wrong pass phrase gives -1 without a
    // line of listing.
    BIO* out = ok ? NewStreamBio(output, kStreamBioKeep) : nullptr;
    if (out != nullptr) {
        ok = PrintSafes(Dump{out, passphrase, outPassphrase, options}, container);
        BIO_free(out);
    } else {
        ok = false;
    }
    PKCS12_free(container);
    return ok ? 0 : -1;
}
