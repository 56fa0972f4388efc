// libFuzzer target for the IMAP proxy's text and part codec (server and
// client text, untrusted): FETCH items, trailing literals and their items,
// part headers, and the part encoders: a part the proxy encodes in base64
// must decode to the same bytes.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mime/MimeHeaderTable.h"
#include "mailproxy/imap/ImapPartCodec.h"
#include "mailproxy/imap/ImapText.h"
#include "streams/stream/CMyStreamBuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    static const uint8_t kEmpty = 0;
    if (data == nullptr) data = &kEmpty;  // an empty input
    const u32 length = static_cast<u32>(strnlen(reinterpret_cast<const char*>(data), size));
    FString_G text;
    text.Assign(data, length);
    const char* line = text.CStr();

    ImapFetchItems items;
    ImapParseFetchItems(line, items);
    for (u32 i = 0; i < items.sections.Length(); i++) {
        const u8 c = items.sections.Data()[i];
        if (!(c == ' ' || c == '.' || (c >= '0' && c <= '9'))) abort();
    }
    u64 literal = 0;
    u32 token = 0;
    if (ImapTrailingLiteral(line, length, &literal, &token)) {
        if (token >= length || line[token] != '{') abort();
        FString_G section;
        const u32 item = ImapLiteralItem(line, token, section);
        if (item == kImapItemSection && !ImapIsNumericSection(reinterpret_cast<const char*>(section.Data()), section.Length())) {
            abort();
        }
    }
    ImapFetchSequence(line, length);
    // A capability list loses words, so it gets shorter, and a second pass
    // finds nothing left to remove.
    FString_G shown;
    if (ImapHideCapabilities(line, length, shown)) {
        if (shown.Length() >= length) abort();
        FString_G again;
        if (ImapHideCapabilities(shown.CStr(), shown.Length(), again)) abort();
    }
    ImapCommand command;
    ImapSplitCommand(line, command);
    FString_G reading;
    ImapContentHeaders(reinterpret_cast<const char*>(data), static_cast<u32>(size), reading);
    if (reading.Length() > 0 && memchr(reading.Data(), 0, reading.Length()) != nullptr) abort();

    // The base64 form of the input decodes to the input.
    CMyStreamBuf in(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (in.Write(data, static_cast<u32>(size)) != size || in.Seek(0, 0) != 0) abort();
    CMyStreamBuf encoded(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (!ImapEncodePart(in, encoded, kMimeEncBase64, "")) abort();
    FString_G back;
    const u64 encodedSize = encoded.GetSize();
    encoded.Seek(0, 0);
    for (u64 done = 0; done < encodedSize;) {
        uint8_t block[4096];
        const u32 n = encoded.Read(block, sizeof block);
        if (n == 0 || n == 0xFFFFFFFFu) abort();
        // Line breaks between the lines are no base64.
        for (u32 i = 0; i < n; i++) {
            if (block[i] != '\r' && block[i] != '\n') back.AppendChar(block[i]);
        }
        done += n;
    }
    if (!back.DecodeBase64() || back.Length() != size || (size > 0 && memcmp(back.Data(), data, size) != 0)) abort();
    return 0;
}
