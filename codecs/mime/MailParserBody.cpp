// Body decoding of the mail parser: MIME leaf bodies by their transfer
// encoding.

#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "codecs/compress/UnpackIfCompressed.h"
#include "codecs/mime/CMailParserEx.h"
#include "codecs/mime/EncodedBlockLines.h"
#include "core/text/Base64.h"
#include "codecs/text/BinHex.h"
#include "core/text/HeaderTokens.h"
#include "core/text/QuotedPrintable.h"
#include "core/text/TextMatch.h"
#include "core/text/UuEncode.h"
#include "core/text/Yenc.h"
#include "streams/stream/CMyStream.h"
#include "streams/stream/CMyStreamMixed.h"

namespace {

constexpr u32 kUuBufferSize = 1024;

} // namespace

void CMailParserEx::SpillIfLarge(CMyStream* body, u32 eighths) const {
    auto* mixed = dynamic_cast<CMyStreamMixed*>(body);
    if (mixed == nullptr || lineLength < 0 || m_streamSize <= m_lineStart) return;
    // A spill that fails leaves the body in memory, where it spills later.
    if ((m_streamSize - m_lineStart) / 8 * eighths > mixed->m_memoryLimit) mixed->SpillToFile();
}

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

// First bytes of the lines that stop a run of body text: a boundary ("--")
// or the end-of-data ".".
constexpr char kBodyRunStops[] = "-.";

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
        // that holds a CR before its CR LF (dropped or a line end, the line
        // may read "--") stop the run; the decoder skips CR and LF.
        while (p < end && *p != '-' && *p != '.' && *p != '\r' &&
               static_cast<u64>(p - start) < kLineSize - kRunLineMax) {
            const u8* lf = RunLineEnd(p, end);
            if (lf == nullptr || (lf > p && memchr(p, '\r', static_cast<u64>(lf - p - 1)) != nullptr)) break;
            p = lf + 1;
        }
        if (p > start) {
            u32 length = static_cast<u32>(p - start);
            u8* out = OutputRoom(length / 4 * 3 + 3);
            m_outputFill += DecodeBase64BodyN(state, reinterpret_cast<const char*>(start), length,
                                              out, length / 4 * 3 + 3, Base64PaddingRead());
            m_cursor = static_cast<u32>(p - m_window);
            m_lineEnd = InputPosition();
            filled = false;
            continue;
        }
        if (filled || !EndsWindow(p, end) || !FillInput()) return;
        filled = true;
    }
}

void CMailParserEx::CopyTextRun(bool* owed, const char* stops) {
    if (m_lineCut) return;
    const u64 stopCount = strlen(stops);
    for (bool filled = false;;) {
        const u8* start = m_window + m_cursor;
        const u8* end = m_window + m_windowFill;
        const u8* p = start;
        while (p < end && memchr(stops, *p, stopCount) == nullptr) {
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
    int code = raw ? kMimeEnc8Bit : part->GetTransferEncoding();
    // gzip64 is Base64 over a gzip stream, unpacked below.
    const bool gzip64 = code == kMimeEncGzip64;
    if (gzip64) code = kMimeEncBase64;
    const u64 boundaryLength = boundary ? strlen(boundary) : 0;
    CMyStream* body = part->body;
    if (boundary == nullptr)
        SpillIfLarge(body, code == kMimeEncBase64 || code == kMimeEncUuencode ? 6 : 8);
    m_output = body;
    m_outputFill = 0;
    const bool plain = code != kMimeEncBase64 && code != kMimeEncUuencode &&
                       code != kMimeEncQuotedPrintable && code != kMimeEncYenc;
    YencPiece yencPiece;
    BodyDecodeState state;
    memset(&state, 0, sizeof state);
    Base64ChunkState base64 = {0, 0};
    bool owed = false;
    bool zeroByte = false;
    bool uuSeenFirst = false, uuInFile = false, uuEnded = false, uuBase64 = false;
    u8 uuBuffer[kUuBufferSize];
    while (lineLength >= 0) {
        if (boundary != nullptr && DelimiterKind(boundary, boundaryLength) != 0) break;
        if (code == kMimeEncBase64) {
            // Decoded bytes gather in joinBuf, free once the headers are stored.
            u32 room = static_cast<u32>(lineLength) / 4 * 3 + 3;
            m_outputFill += DecodeBase64BodyN(&base64, lineBuf, static_cast<u64>(lineLength),
                                              OutputRoom(room), room, Base64PaddingRead());
            DecodeBase64Run(&base64);
        } else if (code == kMimeEncUuencode) {
            bool decode = false;
            // A begin line opens a file wherever it stands outside one, as
            // readers look for it: after lines of text and after an earlier
            // file, whose bytes the new one follows.
            if (lineLength == 0) {
            } else if (!uuInFile && (IsUuBase64BeginLine(lineBuf, nullptr) || IsUuBeginLine(lineBuf, nullptr) ||
                                     IsLooseUuBeginLine(lineBuf, nullptr))) {
                uuSeenFirst = true;
                uuInFile = true;
                uuBase64 = IsUuBase64BeginLine(lineBuf, nullptr);
                base64 = {0, 0};
            } else if (!uuSeenFirst) {
                // Data lines without a begin line: decoded as they come.
                uuSeenFirst = true;
                decode = true;
            } else if (uuBase64) {
                // uuencode's Base64 form, as uudecode reads it: up to "====".
                if (IsUuBase64EndLine(lineBuf)) {
                    uuBase64 = false;
                    uuInFile = false;
                    uuEnded = true;
                } else {
                    const u32 room = static_cast<u32>(lineLength) / 4 * 3 + 3;
                    m_outputFill += DecodeBase64BodyN(&base64, lineBuf, static_cast<u64>(lineLength),
                                                      OutputRoom(room), room, Base64Padding::kEndsGroup);
                }
            } else if (uuInFile) {
                if (IsLooseUuEndLine(lineBuf)) {
                    uuInFile = false;
                    uuEnded = true;
                } else {
                    decode = true;
                }
            } else {
                decode = !uuEnded;
            }
            if (decode) Output(uuBuffer, DecodeUuLine(lineBuf, uuBuffer, sizeof uuBuffer));
        } else if (code == kMimeEncYenc) {
            // The "=ybegin", "=ypart" and "=yend" lines frame the data.
            if (strncasecmp(lineBuf, "=y", 2) == 0) {
                yencPiece.ReadLine(lineBuf);
            } else if (lineLength > 0) {
                const u32 room = static_cast<u32>(lineLength) + 1;
                m_outputFill += DecodeYencLine(lineBuf, OutputRoom(room), room);
            }
        } else {
            if (owed) Output("\r\n", 2);
            owed = false;
            if (lineLength == 0) {
                owed = true;
            } else if (code == kMimeEncQuotedPrintable) {
                if (lineLength > 76) resultFlags |= MIME_LONG_QP_LINE;
                u32 n = DecodeQuotedPrintable(lineBuf, lineBuf, &state);
                if (state.state & kQpBlankBreak) {
                    // "=" and blanks: text to readers that decode the line
                    // as it is, a soft break to those that drop trailing
                    // blanks first.
                    resultFlags |= MIME_QP_BLANK_BREAK;
                    if (m_options & PARSE_QP_BLANK_SOFT_BREAK) {
                        while (n > 0 && (lineBuf[n - 1] == ' ' || lineBuf[n - 1] == '\t'))
                            n--;
                        n--;  // the "="
                        state.state &= ~kQpHardBreak;
                    }
                }
                Output(lineBuf, n);
                owed = (state.state & kQpHardBreak) != 0;
                if (state.state & kQpZeroByte) zeroByte = true;
            } else {
                Output(lineBuf, static_cast<u32>(lineLength));
                owed = true;
            }
            if (plain) CopyTextRun(&owed, kBodyRunStops);
        }
        NextLine();
    }
    if (lineLength < 0 && owed && boundary == nullptr) Output("\r\n", 2);
    if (base64.count == kBase64EndedBeforeMore) resultFlags |= MIME_BASE64_PAST_PAD;
    part->fragment = yencPiece.IsFragment();
    FlushOutput();
    m_output = nullptr;
    if (body != nullptr && body->Flush() < 0) m_writeFailed = true;

    if (!raw && body != nullptr &&
        (code == kMimeEncBinHex ||
         (code == kMimeEnc7Bit && strcasecmp(part->GetType(), "application/mac-binhex40") == 0))) {
        char name[kBinHexNameSize];
        if (body->Seek(0, 0) == 0 && DecodeBinHex(body, nullptr, name)) {
            part->SetHeaderParam("Content-Transfer-Encoding", nullptr, "base64");
            part->SetHeaderParam("Content-Type", nullptr, "application/octet-stream");
        }
    } else if (code == kMimeEncQuotedPrintable && zeroByte) {
        part->SetHeaderParam("Content-Transfer-Encoding", nullptr, "base64");
    } else if (gzip64 && body != nullptr) {
        UnpackGzip64(part);
    }
}

void CMailParserEx::UnpackGzip64(CMimePartFile* part) {
    // Readers give the file inside the stream. One that does not unpack
    // within the bound (damaged, or far larger than a mail carries) keeps
    // the stream: the scan opens it as a gzip file, within its own limits.
    if (!part->ownsBody) return;
    CMyStream* unpacked = mail->CreatePartStream();
    if (unpacked == nullptr) return;
    if (UnpackIfCompressed(part->body, unpacked, kGzip64MaxSize) == unpacked) {
        delete part->body;
        part->body = unpacked;
        part->SetHeaderParam("Content-Transfer-Encoding", nullptr, "base64");
        return;
    }
    delete unpacked;
    part->body->Seek(0, 0);
}
