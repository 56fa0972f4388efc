// libFuzzer target: parses the input as a spooled mail and as a mail from a
// client, walks and queries the part tree (file names, charsets, decoded
// headers, the lookups the filters make), writes the mail back and parses
// what was written; the written mail must parse again.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>

#include "codecs/mime/CMailParserEx.h"
#include "codecs/mime/CMimeMail.h"
#include "core/containers/CMyList.h"
#include "core/text/MimeWords.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

void Exercise(CMimeMail* mail) {
    u32 parts = 0, attachments = 0, kinds = 0;
    mail->GetPartStats(&parts, &attachments, &kinds);
    u32 walked = 0;
    char name[64];
    for (CMimePart* p = mail->topPart; p != nullptr; p = CMimeMail::GetNextPart(p, true)) {
        walked++;
        p->GetFileName(name, sizeof name);
        p->GetTransferEncoding();
        p->GetCodePage();
        p->GetHeaderParam("Content-Type", "charset", nullptr);
        p->GetHeaderParam("Content-Disposition", "filename", nullptr);
    }
    if (walked != parts) abort();
    mail->GetSMimeType();
    mail->FindTextBody(true);
    mail->FindTextBody(false);
    CMimePartFile* plain = nullptr;
    CMimePartFile* html = nullptr;
    mail->FindTextBodies(&plain, &html);
    mail->FindPartByFileName("*.ex?");
    CMyList found;
    found.ownsData = false;
    mail->CollectParts(&found, "application/*", "*.zip");
    mail->CollectParts(&found, "text/*", nullptr);
    char decoded[256];
    char charset[kMimeCharsetSize];
    for (const char* header : {"Subject", "From", "To", "Received"}) {
        CMimeMail::Cursor at = nullptr;
        for (int i = 0; i < 4; i++) {
            at = mail->GetHeaderDecoded(header, decoded, sizeof decoded, at, charset);
            if (at == nullptr) break;
        }
    }
    u32 ips[4];
    mail->CollectReceivedIps(ips, 4, 0);
    CMyStreamBuf summary(4096, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (!mail->WriteSummary(&summary)) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    CMyStreamBuf input(4096, CMyStreamBuf::kUnlimited,
                       CMyStream::kReadBuffer | CMyStream::kSharedBuffer, 4096, 0);
    input.Write(data, static_cast<u32>(size));
    CMailParserEx parser;
    // The input as one MIME entity (as a decrypted S/MIME body is parsed),
    // and the check for a header-block marker.
    {
        CMimeMail entity;
        if (parser.ParseEntity(&input, &entity)) Exercise(&entity);
        input.Seek(0, 0);
        CMailParserEx::HasHeaderBlockMarker(&input);
        input.Seek(0, 0);
    }
    for (u32 options :
         {0u, CMailParserEx::PARSE_NO_HEADER_BLOCK, CMailParserEx::PARSE_LEADING_BLOCK}) {
        CMimeMail mail;
        if (!parser.Parse(&input, &mail, options)) continue;
        Exercise(&mail);
        CMyStreamBuf written(4096, CMyStreamBuf::kUnlimited,
                             CMyStream::kReadBuffer | CMyStream::kSharedBuffer, 4096, 0);
        if (!mail.Write(&written)) abort();
        written.Seek(0, 0);
        CMimeMail again;
        if (written.GetSize() > 0 &&
            !parser.Parse(&written, &again, CMailParserEx::PARSE_LEADING_BLOCK)) {
            // The writer always puts headers first, so only an empty write
            // may fail to parse.
            abort();
        }
        mail.FlattenAlternatives();
        mail.InsertBodyText("<b>notice</b>", true);
        CMyStreamBuf notice(4096, CMyStreamBuf::kUnlimited, 0, 0, 0);
        notice.Write("scanned <ok> & clean\r\n", 23);
        notice.Seek(0, 0);
        mail.InsertBodyTextFromStream(&notice, false, "<hr>", "<br>", false);
        mail.RenumberBoundaries(7);
        CMyStreamBuf rewritten(4096, CMyStreamBuf::kUnlimited, 0, 0, 0);
        if (!mail.Write(&rewritten)) abort();
    }
    return 0;
}
