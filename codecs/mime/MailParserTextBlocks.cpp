// The encoded blocks that mail readers show as attachments of a plain text:
// uuencoded blocks (in their Base64 form too), yEnc and BinHex blocks, taken out of the body of a mail
// without MIME and out of MIME text/plain parts. Each block becomes an
// attachment part beside the text, which keeps the lines around the blocks,
// so that the block is scanned (and removed) like any attachment.

#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "codecs/mime/CMailParserEx.h"
#include "codecs/mime/EncodedBlockLines.h"
#include "codecs/text/BinHex.h"
#include "core/text/Base64.h"
#include "core/text/HeaderTokens.h"
#include "core/text/TextMatch.h"
#include "core/text/UuEncode.h"
#include "core/text/Yenc.h"
#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kNameSize = 260;
constexpr int kBinHexMaxLine = 64;
// First bytes of the lines that stop a run of plain text: those that may
// open a block ("begin", "=ybegin", the BinHex comment line) and the
// end-of-data ".".
constexpr char kTextRunStops[] = ".bB=(";

bool StartsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

} // namespace

namespace {

// A leaf for one attachment of a mail without MIME; null when the heap fails.
CMimePartFile* NewLeaf(CMimeMail* mail) {
    CMimePartFile* part = new (std::nothrow) CMimePartFile;
    if (part == nullptr) return nullptr;
    part->headerTable = NewHeaderTable();
    part->body = mail->CreatePartStream();
    if (part->headerTable == nullptr || part->body == nullptr) {
        delete part;
        return nullptr;
    }
    return part;
}

void SetAttachmentHeaders(CMimePartFile* part, const char* name) {
    part->SetHeaderParam("Content-Type", nullptr, "application/octet-stream");
    part->SetHeaderParam("Content-Type", "name", name);
    part->SetHeaderParam("Content-Transfer-Encoding", nullptr, "base64");
    part->SetHeaderParam("Content-Disposition", nullptr, "attachment");
    part->SetHeaderParam("Content-Disposition", "filename", name);
}

} // namespace

bool CMailParserEx::ParseNonMimeBody() {
    CMimePartFile* text = NewLeaf(mail);
    if (text == nullptr) return false;
    text->SetHeaderParam("Content-Type", nullptr, "text/plain");
    text->SetHeaderParam("Content-Type", "charset", "iso-8859-1");
    text->SetHeaderParam("Content-Transfer-Encoding", nullptr, "quoted-printable");
    SpillIfLarge(text->body, 8);
    mail->topPart = SplitBlocks(text, false);
    SplitBlockFiles(mail->topPart, 0);
    mail->headers.AddTailPair("MIME-Version", "1.0");
    return !m_writeFailed;
}

CMimePart* CMailParserEx::SplitBlocks(CMimePartFile* text, bool strict) {
    enum Mode { kPlain, kUu, kUuBase64, kYenc, kBinHex } mode = kPlain;
    u32 counter = 1;
    CMimePartFile* attachment = nullptr;
    CMimePartMulti* multi = nullptr;
    bool wroteLine = false;
    bool binHexData = false; // a BinHex block reached its data lines
    YencPiece yencPiece;     // of the yEnc block being read
    Base64ChunkState base64 = {0, 0};  // of the Base64 block being read
    char name[kNameSize];
    // Text lines gather in joinBuf and go to the text's body in large
    // writes; once a block opens, joinBuf holds its decoded lines instead.
    u8* decoded = reinterpret_cast<u8*>(joinBuf);
    m_output = text->body;
    m_outputFill = 0;

    auto unnamed = [&]() { snprintf(name, sizeof name, "unnamed%u", counter++); };
    auto complete = [&]() {
        if (mode == kYenc) attachment->fragment = yencPiece.IsFragment();
        mode = kPlain;
        CMimePartFile* done = attachment;
        attachment = nullptr;
        if (done->body->Flush() < 0) m_writeFailed = true;
        if (multi == nullptr) {
            multi = new (std::nothrow) CMimePartMulti;
            char boundary[kMimeBoundarySize];
            if (multi != nullptr) multi->holdsTextBlocks = true;
            if (multi == nullptr || (multi->headerTable = NewHeaderTable()) == nullptr ||
                !multi->SetHeaderParam("Content-Type", nullptr, "multipart/mixed") ||
                !multi->SetHeaderParam("Content-Type", "boundary", MakeMimeBoundary(boundary)) ||
                !LinkChild(multi, text, false)) {
                delete multi;
                multi = nullptr;
                delete done;
                m_writeFailed = true;
                return;
            }
        }
        if (!LinkChild(multi, done, false)) {
            delete done;
            m_writeFailed = true;
        }
    };
    // A BinHex block that did not decode goes into the text as it came.
    auto binHexFailed = [&]() {
        mode = kPlain;
        attachment->body->Seek(0, 0);
        if (attachment->body->CopyTo(text->body, ~0ull) != attachment->body->GetSize())
            m_writeFailed = true;
        delete attachment;
        attachment = nullptr;
        wroteLine = true;
    };
    auto begin = [&](Mode next) {
        attachment = NewLeaf(mail);
        if (attachment == nullptr) {
            m_writeFailed = true;
            return false;
        }
        mode = next;
        return true;
    };

    while (lineLength >= 0 && !m_writeFailed) {
        const char* uuName = nullptr;
        if (mode == kPlain) {
            const bool uuBase64 = IsUuBase64BeginLine(lineBuf, &uuName);
            const bool uu = uuBase64 || IsUuBeginLine(lineBuf, &uuName) ||
                            (!strict && IsLooseUuBeginLine(lineBuf, &uuName));
            const bool yenc = !uu && StartsWithNoCase(lineBuf, "=YBEGIN");
            const bool binHex = !uu && !yenc && IsBinHexHeaderLine(lineBuf);
            if (uu || yenc || binHex) FlushOutput();
            if (uu) {
                CopyBlockName(uuName, lineBuf + lineLength, name, sizeof name);
                if (name[0] == 0) unnamed();
                base64 = {0, 0};
                if (begin(uuBase64 ? kUuBase64 : kUu)) SetAttachmentHeaders(attachment, name);
            } else if (yenc) {
                name[0] = 0;
                if (const char* at = FindTextNoCase(lineBuf, "name"); at != nullptr) {
                    const char* eq = strchr(at, '=');
                    if (eq != nullptr) {
                        eq++;
                        while (*eq == ' ' || *eq == '\t')
                            eq++;
                        // CopyHeaderToken needs room for the whole rest.
                        CopyHeaderToken(eq, joinBuf);
                        snprintf(name, sizeof name, "%s", joinBuf);
                    }
                }
                if (name[0] == 0) unnamed();
                yencPiece = YencPiece();
                yencPiece.ReadLine(lineBuf);
                if (begin(kYenc)) SetAttachmentHeaders(attachment, name);
            } else if (binHex) {
                binHexData = false;
                if (begin(kBinHex)) {
                    WriteBody(attachment->body, lineBuf, static_cast<u32>(lineLength));
                    WriteBody(attachment->body, "\r\n", 2);
                }
            } else if (lineLength > 0 || wroteLine) {
                Output(lineBuf, static_cast<u32>(lineLength));
                bool owed = true;
                CopyTextRun(&owed, kTextRunStops);
                Output("\r\n", 2);
                wroteLine = true;
            }
        } else if (mode == kUu) {
            // Text parts end a block as mail readers do; mails without MIME
            // keep the older "END" prefix.
            if (strict ? IsUuEndLine(lineBuf) : IsLooseUuEndLine(lineBuf))
                complete();
            else
                WriteBody(attachment->body, decoded, DecodeUuLine(lineBuf, decoded, kLineSize));
        } else if (mode == kUuBase64) {
            // "=" padding ends a group, not the file, as uudecode reads it.
            if (IsUuBase64EndLine(lineBuf))
                complete();
            else
                WriteBody(attachment->body, decoded,
                          DecodeBase64BodyN(&base64, lineBuf, static_cast<u64>(lineLength), decoded, kLineSize,
                                            Base64Padding::kEndsGroup));
        } else if (mode == kYenc) {
            if (strncasecmp(lineBuf, "=Y", 2) != 0)
                WriteBody(attachment->body, decoded, DecodeYencLine(lineBuf, decoded, kLineSize));
            else if (StartsWithNoCase(lineBuf, "=YEND"))
                complete();
            else
                yencPiece.ReadLine(lineBuf);
        } else {
            WriteBody(attachment->body, lineBuf, static_cast<u32>(lineLength));
            WriteBody(attachment->body, "\r\n", 2);
            if (lineLength > 0 && lineBuf[lineLength - 1] == ':') {
                char fileName[kBinHexNameSize];
                attachment->body->Seek(0, 0);
                if (DecodeBinHex(attachment->body, nullptr, fileName)) {
                    if (fileName[0] != 0)
                        snprintf(name, sizeof name, "%s", fileName);
                    else
                        unnamed();
                    SetAttachmentHeaders(attachment, name);
                    complete();
                } else {
                    binHexFailed();
                }
            } else if (lineLength > kBinHexMaxLine || (lineLength < 1 && binHexData)) {
                binHexFailed();
            }
            // Blank lines may stand between the comment line and the data.
            if (lineLength > 0) binHexData = true;
        }
        NextLine();
    }
    // An attachment the input cut short keeps what was decoded, and a cut
    // BinHex block stays text: both are scanned rather than dropped.
    FlushOutput();
    m_output = nullptr;
    if (attachment != nullptr) {
        if (mode == kBinHex)
            binHexFailed();
        else
            complete();
    }
    if (text->body->Flush() < 0) m_writeFailed = true;
    return multi != nullptr ? static_cast<CMimePart*>(multi) : text;
}

namespace {

// Whether readers show a part as text or offer its text for their decoders:
// text types but HTML (which a browser renders), and the types of files
// sent as they are, uuencoded or yEnc text among them. Only the type
// counts, not the transfer encoding: a file decoded from one may hold a
// block in turn, and the writer changes transfer encodings, so a written
// mail must read as the tree it was written from.
bool ReadersShowAsText(const CMimePartFile* leaf) {
    return (strncasecmp(leaf->GetType(), "text/", 5) == 0 && !leaf->HasType("text/html")) ||
           IndexOfPrefixNoCase(leaf->GetType(), "application/octet-stream", "application/x-uuencode",
                               "application/x-uue", "application/uue", "application/x-yencode",
                               static_cast<const char*>(nullptr)) >= 0;
}

}  // namespace

CMimePart* CMailParserEx::SplitTextLeaf(CMimePartFile* leaf, u32 depth) {
    if (leaf->body == nullptr || !ReadersShowAsText(leaf) || !MayHoldEncodedBlocks(leaf->body)) return leaf;
    if (depth >= kMaxNesting) {
        // The multipart of the text and its files would nest deeper than
        // multiparts are taken apart: not scanned file by file.
        leaf->tooDeep = true;
        return leaf;
    }
    CMimePart* top = leaf;
    {
        CMailParserEx reader;
        CMyStream* original = leaf->body;
        if (reader.lineBuf == nullptr || reader.joinBuf == nullptr || reader.m_window == nullptr) return leaf;
        leaf->body = mail->CreatePartStream();
        if (leaf->body == nullptr) {
            leaf->body = original;
            return leaf;
        }
        // The decoded text is the input: no end-of-data line ends it.
        reader.mail = mail;
        reader.stream = original;
        reader.m_bodyInput = true;
        reader.m_streamSize = original->GetSize();
        reader.ResetInput();
        top = reader.SeekLine(0) ? reader.SplitBlocks(leaf, true) : leaf;
        if (reader.m_writeFailed) m_writeFailed = true;
        if (top == leaf) {
            // No block after all: the text stays as it was decoded.
            delete leaf->body;
            leaf->body = original;
        } else {
            delete original;
        }
    }
    SplitBlockFiles(top, depth);
    return top;
}

void CMailParserEx::SplitBlockFiles(CMimePart* top, u32 depth) {
    if (top == nullptr || !top->IsMultipart()) return;
    CMimePartMulti* multi = static_cast<CMimePartMulti*>(top);
    if (!multi->holdsTextBlocks || multi->children.head == nullptr) return;
    // The text comes first; each file after it is offered to readers as an
    // octet-stream attachment, one level deeper, and is read as one.
    for (CMyList::Node* n = multi->children.head->next; n != nullptr; n = n->next) {
        CMimePart* child = static_cast<CMimePart*>(n->data);
        if (child->IsMultipart()) continue;
        CMimePart* split = SplitTextLeaf(static_cast<CMimePartFile*>(child), depth + 1);
        if (split == child) continue;
        n->data = split;
        split->parent = multi;
        split->siblingNode = n;
    }
}
