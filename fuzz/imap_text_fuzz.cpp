// libFuzzer target for the IMAP proxy's text and part codec (server and
// client text, untrusted): FETCH items, trailing literals and their items,
// part headers, and the part decoders fed in two pieces. A part encoded
// again by the proxy must decode to the same bytes (quoted-printable adds
// its final line break).

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "mailproxy/imap/ImapPartCodec.h"
#include "mailproxy/imap/ImapText.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

u64 Size(CMyStream& stream) { return stream.GetSize(); }

// True when stream holds data and then exactly extra more bytes.
bool SameContent(CMyStream& stream, const uint8_t* data, size_t size, u64 extra) {
    if (stream.GetSize() != size + extra) return false;
    stream.Seek(0, 0);
    uint8_t block[4096];
    size_t done = 0;
    while (done < size) {
        const u32 n = stream.Read(block, static_cast<u32>(size - done < sizeof block ? size - done : sizeof block));
        if (n == 0 || n == 0xFFFFFFFFu || memcmp(block, data + done, n) != 0) return false;
        done += n;
    }
    return true;
}

// Decodes data (split at cut) with encoding into a new stream.
void Decode(const char* encoding, const uint8_t* data, size_t size, size_t cut, CMyStreamBuf& out) {
    FString_G name;
    name.AssignCStr(encoding);
    ImapPartDecoder decoder(name);
    if (!decoder.Write(out, data, static_cast<u32>(cut)) ||
        !decoder.Write(out, data + cut, static_cast<u32>(size - cut)) || !decoder.Finish(out)) {
        abort();
    }
}

}  // namespace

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
    FString_G encoding, fileName;
    ImapParsePartHeader(reinterpret_cast<const char*>(data), static_cast<u32>(size), encoding, fileName);
    if (encoding.IsEmpty()) abort();

    // Decoding never grows base64 and never grows quoted-printable.
    const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    CMyStreamBuf base64(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    Decode("base64", data, size, cut, base64);
    if (Size(base64) > size * 3 / 4 + 3) abort();
    CMyStreamBuf qp(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    Decode("quoted-printable", data, size, cut, qp);
    if (Size(qp) > size) abort();

    // Round trips of the input as a part's content.
    for (const char* name : {"base64", "quoted-printable"}) {
        CMyStreamBuf part(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
        if (part.Write(data, static_cast<u32>(size)) != size) abort();
        FString_G kind;
        kind.AssignCStr(name);
        if (!ImapReencodePart(part, kind)) abort();
        const u64 encodedSize = part.GetSize();
        uint8_t* encoded = static_cast<uint8_t*>(malloc(encodedSize + 1));
        part.Seek(0, 0);
        for (u64 done = 0; done < encodedSize;) {
            const u32 n = part.Read(encoded + done, static_cast<u32>(encodedSize - done));
            if (n == 0 || n == 0xFFFFFFFFu) abort();
            done += n;
        }
        CMyStreamBuf back(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
        Decode(name, encoded, encodedSize, encodedSize / 2, back);
        free(encoded);
        if (!SameContent(back, data, size, name[0] == 'q' ? 2 : 0)) abort();
    }
    return 0;
}
