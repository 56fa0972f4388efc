#include "filterlib/antispam/AntiSpamDigests.h"

#include <cstdlib>
#include <cstring>

#include "codecs/digest/CMsgDigest.h"
#include "streams/stream/CMyStream.h"

namespace {

bool IsSpace(u8 c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsPrintable(u8 c) { return c >= 0x20 && c <= 0x7E; }
bool IsControl(u8 c) { return c < 0x20 || c == 0x7F; }
bool IsAlnum(u8 c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

void SetDigest(const u8* text, u32 length, MessageDigest* slot) {
    CMsgDigest md5;
    md5.Init(CMsgDigest::kMd5);
    md5.Update(text, length);
    md5.Final();
    std::memcpy(slot->value, md5.m_digest, 16);
    md5.ToHex(slot->hex);
    slot->present = true;
}

// Whitespace pattern: runs of one whitespace character collapse, printable
// characters go, other bytes stay without breaking a run.
void Digest0(const u8* text, u32 length, u8* out, MessageDigest* slot) {
    u32 n = 0, spaces = 0, lineFeeds = 0;
    int previous = -1;
    for (u32 i = 0; i < length; ++i) {
        u8 c = text[i];
        if (c == '\n')
            ++lineFeeds;
        if (IsSpace(c)) {
            if (c != previous) {
                out[n++] = c;
                ++spaces;
            }
            previous = c;
        } else if (!IsPrintable(c)) {
            out[n++] = c;
        }
    }
    if (spaces >= 20 && lineFeeds > 1 && spaces != lineFeeds)
        SetDigest(out, n, slot);
}

// Punctuation: ASCII letters, digits, controls and "#%&;=" go, "_" reads as
// ".", and a printable byte repeating the one kept before it goes.
void Digest1(const u8* text, u32 length, u8* out, MessageDigest* slot) {
    u32 n = 0;
    for (u32 i = 0; i < length; ++i) {
        u8 c = text[i];
        if (c < 0x80) {
            if (IsAlnum(c) || IsControl(c) || std::strchr("#%&;=", c) != nullptr)
                continue;
            if (c == '_')
                c = '.';
        }
        if (IsPrintable(c) && n > 0 && out[n - 1] == c)
            continue;
        out[n++] = c;
    }
    u32 marks = 0, schemes = 0;
    for (u32 i = 0; i < n; ++i) {
        if (std::strchr("<>()|@*'!?,", out[i]) != nullptr && out[i] != 0)
            ++marks;
        if (out[i] == ':' && i + 1 < n && out[i + 1] == '/' && schemes < 3)
            ++schemes;
    }
    if (marks >= 3 || marks + schemes >= 3)
        SetDigest(out, n, slot);
}

// Condensed characters: "=", controls and whitespace go, and a printable
// character repeating the one kept before it goes.
void Digest2(const u8* text, u32 length, u8* out, MessageDigest* slot) {
    u32 n = 0;
    for (u32 i = 0; i < length; ++i) {
        u8 c = text[i];
        if (c == '=' || IsControl(c) || IsSpace(c))
            continue;
        if (IsPrintable(c) && n > 0 && out[n - 1] == c)
            continue;
        out[n++] = c;
    }
    if (n > 7)
        SetDigest(out, n, slot);
}

} // namespace

void ComputeBodyDigests(const u8* body, u32 length, MessageDigest digests[kDigestSlots]) {
    for (u32 i = 0; i < kDigestSlots; ++i)
        digests[i] = MessageDigest{};
    if (length >= kDigestBodyLimit)
        return;
    // One buffer for the text without CR LF pairs, one for each derived text.
    u8* text = static_cast<u8*>(std::malloc(2 * static_cast<size_t>(length) + 2));
    if (text == nullptr)
        return;
    u8* out = text + length + 1;
    u32 n = 0;
    for (u32 i = 0; i < length; ++i) {
        if (body[i] == '\r' && i + 1 < length && body[i + 1] == '\n')
            continue;
        text[n++] = body[i];
    }
    Digest0(text, n, out, &digests[0]);
    Digest1(text, n, out, &digests[1]);
    if (!digests[0].present || !digests[1].present)
        Digest2(text, n, out, &digests[2]);
    std::free(text);
}

void ComputeMessageDigests(CMyStream* stream, MessageDigest digests[kDigestSlots]) {
    for (u32 i = 0; i < kDigestSlots; ++i)
        digests[i] = MessageDigest{};
    // Header block and headers end at the first empty line.
    int c, previous = '\n';
    bool found = false;
    while (!found && (c = stream->GetByte()) >= 0) {
        if (c == '\n') {
            found = previous == '\n';
            previous = '\n';
        } else if (c != '\r') {
            previous = c;
        }
    }
    if (!found)
        return;
    // Room for the body the stream still holds, up to the limit: a short
    // mail does not take (and fault in) the whole megabyte.
    u32 room = kDigestBodyLimit;
    const u64 position = stream->Seek(0, 1);
    const u64 size = stream->GetSize();
    if (position != CMyStream::kSeekFailed && size != CMyStream::kSeekFailed && size >= position &&
        size - position < room)
        room = static_cast<u32>(size - position);
    u8* body = static_cast<u8*>(std::malloc(room > 0 ? room : 1));
    if (body == nullptr)
        return;
    u32 length = 0;
    while (length < room) {
        u32 got = stream->Read(body + length, room - length);
        if (got == 0)
            break;
        length += got;
    }
    ComputeBodyDigests(body, length, digests);
    std::free(body);
}
