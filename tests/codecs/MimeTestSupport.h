/*
 * Moves mail between strings and the MIME classes. Text goes into a rewound memory stream for the
 * parser, and a written mail is collected in another stream and read back whole. The part helpers
 * return plain pointers into the mail's tree, so the mail must outlive them.
 */
#pragma once
// Test helpers for the MIME model: parse a text into a mail, write a mail
// to a text, read a part body, walk the parts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/mime/CMailParserEx.h"
#include "codecs/mime/CMimeMail.h"
#include "streams/stream/CMyStreamBuf.h"

namespace mimetest {

// A memory stream with a read buffer, holding text, at position 0.
struct TextStream {
    CMyStreamBuf s{32768, CMyStreamBuf::kUnlimited,
                   CMyStream::kReadBuffer | CMyStream::kSharedBuffer, 65536, 0};
    explicit TextStream(const std::string& text = "") {
        if (!text.empty()) s.Write(text.data(), static_cast<u32>(text.size()));
        // Writing leaves the position at the end; without the rewind the parser would find no
        // input.
        s.Seek(0, 0);
    }
};

// Reads the whole stream whatever its position was, and so moves that position. A null stream
// gives an empty string; a short read fails the test but still returns.
inline std::string StreamText(CMyStream* s) {
    std::string out;
    if (s == nullptr) return out;
    u64 size = s->GetSize();
    out.resize(size);
    s->Seek(0, 0);
    if (size > 0) {
        EXPECT_TRUE(s->ReadExact(out.data(), static_cast<u32>(size)));
    }
    return out;
}

inline std::string BodyOf(const CMimePart* part) {
    if (part == nullptr || part->IsMultipart()) return "<not a leaf>";
    return StreamText(static_cast<const CMimePartFile*>(part)->body);
}

// The result flags are copied out even when parsing fails.
inline bool Parse(const std::string& text, CMimeMail* mail, u32 options = 0, u32* flags = nullptr) {
    TextStream in(text);
    CMailParserEx parser;
    bool ok = parser.Parse(&in.s, mail, options);
    if (flags) *flags = parser.resultFlags;
    return ok;
}

inline std::string Write(CMimeMail* mail) {
    CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    EXPECT_TRUE(mail->Write(&out));
    return StreamText(&out);
}

// The parts in walk order.
inline std::vector<CMimePart*> Parts(const CMimeMail& mail) {
    std::vector<CMimePart*> parts;
    for (CMimePart* p = mail.topPart; p != nullptr; p = CMimeMail::GetNextPart(p, true))
        parts.push_back(p);
    return parts;
}

inline std::vector<CMimePart*> Children(const CMimePart* part) {
    std::vector<CMimePart*> out;
    if (part == nullptr || !part->IsMultipart()) return out;
    for (CMyList::Node* n = static_cast<const CMimePartMulti*>(part)->children.head; n; n = n->next)
        out.push_back(static_cast<CMimePart*>(n->data));
    return out;
}

// The marker tells a missing header from one that is present but empty.
inline std::string Header(const CMimePart* part, const char* name, const char* param = nullptr) {
    const char* v = part->GetHeaderParam(name, param, nullptr);
    return v ? v : "<absent>";
}

} // namespace mimetest
