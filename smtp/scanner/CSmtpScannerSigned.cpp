// S/MIME signed data in one part (application/pkcs7-mime with smime-type
// signed-data, "smime.p7m"): the signed content is inside the CMS structure,
// where mail readers find it without a key. It is taken out with OpenSSL's
// CMS reader (the signature is not verified: reading needs no trust) and
// scanned as a mail of its own; signed data that cannot be read is "not
// scanned", and so is encrypted (enveloped) data.

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <string.h>
#include <strings.h>

#include "codecs/mime/CMailParserEx.h"
#include "service/log/FZvLogD.h"
#include "smtp/scanner/CSmtpScannerCore.h"
#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kReadBlock = 65536;

// The CMS structure of body (DER), or null.
CMS_ContentInfo* ReadCms(CMyStream* body) {
    if (body == nullptr || body->Seek(0, 0) != 0) return nullptr;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return nullptr;
    u8 block[kReadBlock];
    for (;;) {
        const u32 got = body->Read(block, sizeof block);
        if (got == 0xFFFFFFFFu) {
            BIO_free(bio);
            return nullptr;
        }
        if (got == 0) break;
        if (BIO_write(bio, block, static_cast<int>(got)) != static_cast<int>(got)) {
            BIO_free(bio);
            return nullptr;
        }
    }
    CMS_ContentInfo* cms = d2i_CMS_bio(bio, nullptr);
    BIO_free(bio);
    return cms;
}

}  // namespace

SignedDataHint SignedDataPart(const CMimePart* part) {
    if (part->HasType("application/pkcs7-mime") || part->HasType("application/x-pkcs7-mime")) {
        // Readers go by the structure, whatever smime-type claims.
        return strcasecmp(part->GetHeaderParam("Content-Type", "smime-type", ""), "signed-data") == 0
                   ? kDeclaredSignedData
                   : kMaybeSignedData;
    }
    char fileName[4096];
    if (!part->GetFileName(fileName, sizeof fileName)) return kNoSignedData;
    const size_t length = strlen(fileName);
    return length >= 4 && strcasecmp(fileName + length - 4, ".p7m") == 0 ? kMaybeSignedData : kNoSignedData;
}

int CSmtpScannerCore::ScanSignedData(CMimePartFile* leaf, const char* name, u32 depth, char** list, char** verdict,
                                     SignedDataHint hint, bool* handled) {
    *handled = true;
    CMS_ContentInfo* cms = ReadCms(leaf->body);
    ASN1_OCTET_STRING** content = nullptr;
    const int type = cms != nullptr ? OBJ_obj2nid(CMS_get0_type(cms)) : NID_undef;
    if (type == NID_pkcs7_signed) content = CMS_get0_content(cms);
    CMyStream* signedContent = nullptr;
    if (content != nullptr && *content != nullptr) {
        signedContent = mail.CreatePartStream();
        const int length = ASN1_STRING_length(*content);
        if (signedContent != nullptr &&
            (signedContent->Write(ASN1_STRING_get0_data(*content), static_cast<u32>(length)) != static_cast<u32>(length) ||
             signedContent->Flush() < 0 || signedContent->Seek(0, 0) != 0)) {
            delete signedContent;
            signedContent = nullptr;
        }
    }
    CMS_ContentInfo_free(cms);
    // A structure that did not read leaves its errors on the thread's queue.
    // The thread's OpenSSL state goes with them: a session thread may end
    // while the process exits, after the library's own clean-up, and its
    // state would then never be freed.
    ERR_clear_error();
    OPENSSL_thread_stop();
    // Encrypted content only its recipient can read: not scanned, and the
    // setting for encrypted files decides, as for an encrypted archive.
    if (type == NID_pkcs7_enveloped || type == NID_pkcs7_encrypted || type == NID_pkcs7_signedAndEnveloped ||
        type == NID_id_smime_ct_authEnvelopedData) {
        Log(LOGT_DBG, "%s: %s", name, kReasonEncryptedMail);
        return ScanUnopened(verdict, name, leaf->body, kReasonEncryptedMail);
    }
    if (signedContent == nullptr && hint != kDeclaredSignedData) {
        *handled = false;
        return kMailItemKeep;
    }
    if (signedContent == nullptr) {
        Log(LOGT_DBG, "%s: signed data not readable", name);
        return ScanUnopened(verdict, name, leaf->body, "signed data not readable");
    }
    CMimeMail inner;
    inner.SetSpillDir(mail.spillDir);
    CMailParserEx parser;
    int last = kMailItemKeep;
    if (parser.Parse(signedContent, &inner, CMailParserEx::PARSE_NO_HEADER_BLOCK)) {
        last = ScanMessageParts(&inner, depth + 1, list);
        last = ScanOtherReadings(parser, signedContent, &inner, depth + 1, list, last, name, verdict);
    } else {
        // Content that is no mail is scanned as one item.
        last = ScanPart(verdict, name, signedContent);
    }
    delete signedContent;
    if (temporaryFailure || (last == kMailItemStop && !m_cannotDrop)) return last;
    // What the signature covers cannot change: a part taken out of the
    // content takes the signed data with it.
    return inner.modified || last == kMailItemRemove ? kMailItemRemove : kMailItemKeep;
}
