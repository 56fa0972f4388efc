// The scan of one fetched body part: the part, held behind its reading
// header lines, is parsed as a mail of that one part and goes through the
// attachment rules and the virus scan of the mail scanning core, so that a
// forwarded message, a multipart, an archive or an encoded attachment
// fetched on its own is opened as it is inside the whole mail.

#include <strings.h>

#include "codecs/mime/CMailParserEx.h"
#include "config/ConfigSnapshot.h"
#include "core/containers/HeapCString.h"
#include "core/winport/TempNames.h"
#include "mailproxy/imap/IMAPgw.h"
#include "mailproxy/imap/ImapPartCodec.h"
#include "mailproxy/imap/ImapPartScan.h"
#include "service/log/FZvLogD.h"
#include "smtp/settings/MailScanSettings.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

// Moves in past the header that a multipart writes before its body (up to
// and with the first empty line); false when there is none.
bool SkipWrittenHeader(CMyStream& in) {
    u32 state = 0;  // bytes of "\r\n\r\n" seen in a row
    static const char kEnd[] = "\r\n\r\n";
    for (;;) {
        const int c = in.GetByte();
        if (c < 0) return false;
        if (c == kEnd[state]) {
            if (++state == 4) return true;
        } else {
            state = c == '\r' ? 1 : 0;
        }
    }
}

// A text part whose encoded files the parser took out for the scan, as the
// client reads it: the texts that are left one after the other, then each
// file that is left, uuencoded; a file that held encoded files in turn is
// rejoined first.
bool WriteRejoinedText(CMimeMail& mail, const CMimePartMulti& holder, CMyStream& out) {
    for (const CMyList::Node* n = holder.children.head; n != nullptr; n = n->next) {
        CMimePart* child = static_cast<CMimePart*>(n->data);
        const CMimePartMulti* inner = child->IsMultipart() ? static_cast<CMimePartMulti*>(child) : nullptr;
        if (inner != nullptr && (!inner->holdsTextBlocks || inner->children.head == nullptr)) {
            if (!child->Write(&out)) return false;
            continue;
        }
        CMyStream* body = inner == nullptr ? static_cast<CMimePartFile*>(child)->body : mail.CreatePartStream();
        if (body == nullptr) {
            if (inner == nullptr) continue;
            return false;
        }
        // The first child is the part's own text, whatever its type.
        const bool text =
            n == holder.children.head || (inner == nullptr && strncasecmp(child->GetType(), "text/", 5) == 0);
        char fileName[256] = "";
        (inner != nullptr ? static_cast<const CMimePart*>(inner->children.head->data) : child)
            ->GetFileName(fileName, sizeof fileName);
        const bool ok = (inner == nullptr || (WriteRejoinedText(mail, *inner, *body) && body->Flush() >= 0)) &&
                        body->Seek(0, 0) == 0 &&
                        ImapEncodePart(*body, out, text ? kMimeEnc8Bit : kMimeEncUuencode, fileName);
        if (inner != nullptr) delete body;
        if (!ok) return false;
    }
    return true;
}

// The leaf whose header is the part's: the top part, or the text of a
// text part split for the scan.
const CMimePart* DescribedPart(const CMimePart* top) {
    if (top == nullptr || !top->IsMultipart()) return top;
    const CMimePartMulti* multi = static_cast<const CMimePartMulti*>(top);
    if (!multi->holdsTextBlocks || multi->children.head == nullptr) return top;
    return static_cast<const CMimePart*>(multi->children.head->data);
}

// Writes the content the scan left of the part: nothing when the part went
// as a whole, a multipart's body as the writer gives it, a leaf's body in
// the part's own transfer encoding, and so a split text part's text.
bool WriteChangedContent(CMimeMail& mail, int encoding, const char* fileName, CMyStream& out) {
    CMimePart* top = mail.topPart;
    if (top != nullptr && top->IsMultipart() && static_cast<CMimePartMulti*>(top)->holdsTextBlocks) {
        CMyStream* text = mail.CreatePartStream();
        const bool ok = text != nullptr && WriteRejoinedText(mail, *static_cast<CMimePartMulti*>(top), *text) &&
                        text->Flush() >= 0 && text->Seek(0, 0) == 0 && ImapEncodePart(*text, out, encoding, fileName);
        delete text;
        return ok;
    }
    if (top == nullptr) {
        CMyStreamBuf empty(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
        return ImapEncodePart(empty, out, encoding, fileName);
    }
    if (top->IsMultipart()) {
        CMyStream* written = mail.CreatePartStream();
        const bool ok = written != nullptr && top->Write(written) && written->Flush() >= 0 &&
                        written->Seek(0, 0) == 0 && SkipWrittenHeader(*written) &&
                        ImapEncodePart(*written, out, kMimeEnc8Bit, fileName);
        delete written;
        return ok;
    }
    CMyStream* body = static_cast<CMimePartFile*>(top)->body;
    if (body == nullptr) {
        CMyStreamBuf empty(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
        return ImapEncodePart(empty, out, encoding, fileName);
    }
    return body->Seek(0, 0) == 0 && ImapEncodePart(*body, out, encoding, fileName);
}

// The encoding and file name of the part as one reading of it gave them.
struct PartDescription {
    int encoding = kMimeEnc7Bit;
    char fileName[256] = "";

    static void Read(void* context, const CMimeMail& mail) {
        PartDescription* self = static_cast<PartDescription*>(context);
        const CMimePart* described = DescribedPart(mail.topPart);
        self->encoding = described != nullptr ? described->GetTransferEncoding() : kMimeEnc7Bit;
        self->fileName[0] = 0;
        if (described != nullptr) described->GetFileName(self->fileName, sizeof self->fileName);
    }
};

}  // namespace

bool ImapScanPart(CSmtpScannerCore& core, CMyStream& buffer, u64 headerLength, u64* offset, u64* size) {
    const u64 total = buffer.GetSize();
    if (total == CMyStream::kSeekFailed || total < headerLength) return false;
    *offset = headerLength;
    *size = total - headerLength;
    const MailScanSettings* settings = core.Settings();
    if (settings == nullptr) return false;
    ConfigSnapshot* snapshot = core.Snapshot();
    const char* mailDirectory = snapshot != nullptr ? SnapshotText(snapshot->dirs.tmpMail) : "";
    if (*mailDirectory != 0) CreateDirectoryTree(mailDirectory);
    core.mail.SetSpillDir(mailDirectory);
    char* result = g_SharedEmptyString;
    bool scanned;
    // The encoding and name are read before each scan, which may take the
    // part away.
    PartDescription description;
    CSmtpScannerCore::ReadingHook hook;
    hook.parsed = &PartDescription::Read;
    hook.context = &description;
    const int read = core.ScanReadings(CMailParserEx::PARSE_NO_HEADER_BLOCK, &result, hook, true);
    if (read == CSmtpScannerCore::kReadingsWriteFailed) {
        scanned = false;
    } else if (read != CSmtpScannerCore::kReadingsNotParsed) {
        scanned = !core.temporaryFailure;
        if (scanned && core.mail.modified) {
            // The new content replaces what the buffer held.
            CMyStream* fresh = core.mail.CreatePartStream();
            scanned = fresh != nullptr &&
                      WriteChangedContent(core.mail, description.encoding, description.fileName, *fresh) &&
                      fresh->Flush() >= 0 && fresh->Seek(0, 0) == 0 && buffer.Seek(0, 0) == 0 && buffer.Truncate();
            if (scanned) {
                const u64 length = fresh->GetSize();
                scanned = fresh->CopyTo(&buffer, ~0ull) == length && buffer.Flush() >= 0;
                *offset = 0;
                *size = length;
            }
            delete fresh;
        }
    } else {
        // Nothing a parser can read (an empty part): its bytes are scanned
        // as they are.
        const bool pass = core.CheckFile("unnamed", &buffer, &result);
        scanned = !core.temporaryFailure;
        if (!pass) *size = 0;
    }
    MailLogPrintf(LOGT_INFO, "IMAPgw part scan : %s", result);
    FreeHeapString(&result);
    return scanned;
}

bool IMAPgw::ScanHeldPart(u64 headerLength, u64* offset, u64* size) {
    CSmtpScannerCore core(CoreParams(0));
    return ImapScanPart(core, mailBuffer, headerLength, offset, size);
}
