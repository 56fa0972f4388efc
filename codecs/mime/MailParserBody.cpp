// Body decoding of the mail parser: MIME leaf bodies by their transfer
// encoding, and the bodies of mails without MIME with their uuencoded, yEnc
// and BinHex blocks.

#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "codecs/mime/CMailParserEx.h"
#include "core/text/Base64.h"
#include "codecs/text/BinHex.h"
#include "core/text/HeaderTokens.h"
#include "core/text/QuotedPrintable.h"
#include "core/text/TextMatch.h"
#include "core/text/UuEncode.h"
#include "core/text/Yenc.h"
#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kUuBufferSize = 1024;
constexpr u32 kNameSize = 260;
constexpr int kBinHexMaxLine = 64;

bool StartsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool IsUuBegin(const char* line) {
    return StartsWithNoCase(line, "BEGIN 6") || StartsWithNoCase(line, "BEGIN 7");
}

} // namespace

bool CMailParserEx::WriteBody(CMyStream* body, const void* data, u32 length) {
    if (length == 0) return true;
    if (body == nullptr || body->Write(data, length) != length) {
        m_writeFailed = true;
        return false;
    }
    return true;
}

namespace {

// Longest line the runs below take straight from the window; longer ones go
// through lineBuf, which marks long lines and cuts overlong ones.
constexpr u32 kRunLineMax = 1000;

// The LF that ends the line at p when it comes within kRunLineMax + 1 bytes
// and before end; null otherwise.
const u8* RunLineEnd(const u8* p, const u8* end) {
    u64 span = static_cast<u64>(end - p);
    if (span > kRunLineMax + 1) span = kRunLineMax + 1;
    return static_cast<const u8*>(memchr(p, '\n', span));
}

// True when the window ends before the line at p does, and reading on may
// make it a line the runs take.
bool EndsWindow(const u8* p, const u8* end) {
    return static_cast<u64>(end - p) <= kRunLineMax && RunLineEnd(p, end) == nullptr;
}

} // namespace

void CMailParserEx::DecodeBase64Run(Base64ChunkState* state) {
    if (m_lineCut) return;
    for (bool filled = false;;) {
        const u8* start = m_window + m_cursor;
        const u8* end = m_window + m_windowFill;
        const u8* p = start;
        // Lines that may be a boundary ("--"), the end-of-data "." or one
        // that starts with a CR (dropped, the line may read "--") stop the
        // run; the decoder skips CR and LF.
        while (p < end && *p != '-' && *p != '.' && *p != '\r' &&
               static_cast<u64>(p - start) < kLineSize - kRunLineMax) {
            const u8* lf = RunLineEnd(p, end);
            if (lf == nullptr) break;
            p = lf + 1;
        }
        if (p > start) {
            u32 length = static_cast<u32>(p - start);
            u8* out = OutputRoom(length / 4 * 3 + 3);
            m_outputFill += DecodeBase64BodyN(state, reinterpret_cast<const char*>(start), length,
                                              out, length / 4 * 3 + 3);
            m_cursor = static_cast<u32>(p - m_window);
            m_lineEnd = InputPosition();
            filled = false;
            continue;
        }
        if (filled || !EndsWindow(p, end) || !FillInput()) return;
        filled = true;
    }
}

void CMailParserEx::CopyTextRun(bool* owed) {
    if (m_lineCut) return;
    for (bool filled = false;;) {
        const u8* start = m_window + m_cursor;
        const u8* end = m_window + m_windowFill;
        const u8* p = start;
        while (p < end && *p != '-' && *p != '.') {
            const u8* lf = RunLineEnd(p, end);
            if (lf == nullptr) break;
            const u8* stop = lf > p && lf[-1] == '\r' ? lf - 1 : lf;
            // A CR inside the line is dropped: the line goes through lineBuf.
            if (memchr(p, '\r', static_cast<u64>(stop - p)) != nullptr) break;
            u32 length = static_cast<u32>(stop - p);
            u8* out = OutputRoom(length + 2);
            if (*owed) {
                out[0] = '\r';
                out[1] = '\n';
                m_outputFill += 2;
                out += 2;
            }
            memcpy(out, p, length);
            m_outputFill += length;
            *owed = true;
            p = lf + 1;
        }
        if (p > start) {
            m_cursor = static_cast<u32>(p - m_window);
            m_lineEnd = InputPosition();
            filled = false;
            continue;
        }
        if (filled || !EndsWindow(p, end) || !FillInput()) return;
        filled = true;
    }
}

void CMailParserEx::DecodeBody(CMimePartFile* part, const char* boundary, bool raw) {
    const int code = raw ? kMimeEnc8Bit : part->GetTransferEncoding();
    const u64 boundaryLength = boundary ? strlen(boundary) : 0;
    CMyStream* body = part->body;
    m_output = body;
    m_outputFill = 0;
    const bool plain = code != kMimeEncBase64 && code != kMimeEncUuencode &&
                       code != kMimeEncQuotedPrintable;
    BodyDecodeState state;
    memset(&state, 0, sizeof state);
    Base64ChunkState base64 = {0, 0};
    bool owed = false;
    bool zeroByte = false;
    bool uuSeenFirst = false, uuInFile = false, uuEnded = false;
    u8 uuBuffer[kUuBufferSize];
    while (lineLength >= 0) {
        if (boundary != nullptr && BoundaryKind(boundary, boundaryLength) != 0) break;
        if (code == kMimeEncBase64) {
            // Decoded bytes gather in joinBuf, free once the headers are stored.
            u32 room = static_cast<u32>(lineLength) / 4 * 3 + 3;
            m_outputFill += DecodeBase64BodyN(&base64, lineBuf, static_cast<u64>(lineLength),
                                              OutputRoom(room), room);
            DecodeBase64Run(&base64);
        } else if (code == kMimeEncUuencode) {
            bool decode = false;
            if (lineLength == 0) {
            } else if (!uuSeenFirst) {
                uuSeenFirst = true;
                uuInFile = IsUuBegin(lineBuf);
                decode = !uuInFile;
            } else if (uuInFile) {
                if (StartsWithNoCase(lineBuf, "END")) {
                    uuInFile = false;
                    uuEnded = true;
                } else {
                    decode = true;
                }
            } else {
                decode = !uuEnded;
            }
            if (decode) Output(uuBuffer, DecodeUuLine(lineBuf, uuBuffer, sizeof uuBuffer));
        } else {
            if (owed) Output("\r\n", 2);
            owed = false;
            if (lineLength == 0) {
                owed = true;
            } else if (code == kMimeEncQuotedPrintable) {
                if (lineLength > 76) resultFlags |= MIME_LONG_QP_LINE;
                u32 n = DecodeQuotedPrintable(lineBuf, lineBuf, &state);
                Output(lineBuf, n);
                owed = (state.state & kQpHardBreak) != 0;
                if (state.state & kQpZeroByte) zeroByte = true;
            } else {
                Output(lineBuf, static_cast<u32>(lineLength));
                owed = true;
            }
            if (plain) CopyTextRun(&owed);
        }
        NextLine();
    }
    if (lineLength < 0 && owed && boundary == nullptr) Output("\r\n", 2);
    FlushOutput();
    m_output = nullptr;
    if (body != nullptr && body->Flush() < 0) m_writeFailed = true;

    if (code == kMimeEnc7Bit && !raw && body != nullptr &&
        strcasecmp(part->GetType(), "application/mac-binhex40") == 0) {
        char name[kBinHexNameSize];
        if (body->Seek(0, 0) == 0 && DecodeBinHex(body, nullptr, name)) {
            part->SetHeaderParam("Content-Transfer-Encoding", nullptr, "base64");
            part->SetHeaderParam("Content-Type", nullptr, "application/octet-stream");
        }
    } else if (code == kMimeEncQuotedPrintable && zeroByte) {
        part->SetHeaderParam("Content-Transfer-Encoding", nullptr, "base64");
    }
}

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

    enum Mode { kPlain, kUu, kYenc, kBinHex } mode = kPlain;
    u32 counter = 1;
    CMimePartFile* attachment = nullptr;
    CMimePartMulti* multi = nullptr;
    bool wroteLine = false;
    bool binHexData = false; // a BinHex block reached its data lines
    char name[kNameSize];
    // Decoded lines go through joinBuf, free once the headers are read.
    u8* decoded = reinterpret_cast<u8*>(joinBuf);

    auto unnamed = [&]() { snprintf(name, sizeof name, "unnamed%u", counter++); };
    auto complete = [&]() {
        mode = kPlain;
        CMimePartFile* done = attachment;
        attachment = nullptr;
        if (done->body->Flush() < 0) m_writeFailed = true;
        if (multi == nullptr) {
            multi = new (std::nothrow) CMimePartMulti;
            char boundary[kMimeBoundarySize];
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
        if (mode == kPlain) {
            if (IsUuBegin(lineBuf)) {
                name[0] = 0;
                if (lineLength >= 11) {
                    const char* s = lineBuf + 10;
                    const char* e = lineBuf + lineLength;
                    while (s < e && (*s == ' ' || *s == '\t'))
                        s++;
                    while (e > s &&
                           (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n'))
                        e--;
                    u64 n = static_cast<u64>(e - s) < sizeof name - 1 ? static_cast<u64>(e - s)
                                                                      : sizeof name - 1;
                    memcpy(name, s, n);
                    name[n] = 0;
                }
                if (name[0] == 0) unnamed();
                if (begin(kUu)) SetAttachmentHeaders(attachment, name);
            } else if (StartsWithNoCase(lineBuf, "=YBEGIN")) {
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
                if (begin(kYenc)) SetAttachmentHeaders(attachment, name);
            } else if (IsBinHexHeaderLine(lineBuf)) {
                binHexData = false;
                if (begin(kBinHex)) {
                    WriteBody(attachment->body, lineBuf, static_cast<u32>(lineLength));
                    WriteBody(attachment->body, "\r\n", 2);
                }
            } else if (lineLength > 0 || wroteLine) {
                WriteBody(text->body, lineBuf, static_cast<u32>(lineLength));
                WriteBody(text->body, "\r\n", 2);
                wroteLine = true;
            }
        } else if (mode == kUu) {
            if (StartsWithNoCase(lineBuf, "END"))
                complete();
            else
                WriteBody(attachment->body, decoded, DecodeUuLine(lineBuf, decoded, kLineSize));
        } else if (mode == kYenc) {
            if (strncasecmp(lineBuf, "=Y", 2) != 0)
                WriteBody(attachment->body, decoded, DecodeYencLine(lineBuf, decoded, kLineSize));
            else if (StartsWithNoCase(lineBuf, "=YEND"))
                complete();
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
    if (attachment != nullptr) {
        if (mode == kBinHex)
            binHexFailed();
        else
            complete();
    }
    if (text->body->Flush() < 0) m_writeFailed = true;
    mail->topPart = multi != nullptr ? static_cast<CMimePart*>(multi) : text;
    mail->headers.AddTailPair("MIME-Version", "1.0");
    return !m_writeFailed;
}
