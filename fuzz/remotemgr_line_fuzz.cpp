// libFuzzer target for the remote manager's readers of peer input. The
// first byte picks what the rest is:
//  - even: request or response lines as a session or client reads them.
//    Every line splits into words that, sent again (when they can be sent
//    as words at all), split back to the same words; a response line either
//    parses with a status from 1 to 999 or is refused.
//  - odd: a dot block. When it decodes, the decoded text (lines ending in
//    CR LF) encodes and decodes back to itself, and the list decoder gives
//    the same lines.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "remotemgr/RemoteManagerBase.h"
#include "remotemgr/RemoteManagerWords.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

using Base = RemoteManagerBase;

struct Mem {
    CMyStreamBuf s{32768, CMyStreamBuf::kUnlimited, CMyStream::kReadBuffer, 8192, 0};
    Mem(const uint8_t* data, size_t size) {
        if (size != 0) s.Append(data, static_cast<u32>(size));
        s.Seek(0, 0);
    }
    std::string Text() {
        s.Flush();
        std::string out(static_cast<size_t>(s.GetSize()), '\0');
        s.Seek(0, 0);
        if (!out.empty() && !s.ReadExact(out.data(), static_cast<u32>(out.size()))) abort();
        return out;
    }
};

bool SameWords(const CMyStringListT& a, const CMyStringListT& b) {
    if (a.count != b.count) return false;
    for (const CMyStringListT::Node *x = a.head, *y = b.head; x != nullptr; x = x->next, y = y->next)
        if (strcmp(x->Text(), y->Text()) != 0) return false;
    return true;
}

void CheckLines(const uint8_t* data, size_t size) {
    Mem in(data, size);
    char line[Base::kLineBufferSize];
    char sent[Base::kLineBufferSize];
    for (;;) {
        bool whole = true;
        i32 n = Base::ReadLine(&in.s, line, &whole);
        if (n < 0) break;
        if (n > static_cast<i32>(Base::kLineBufferSize - 1) || memchr(line, '\r', n) != nullptr) abort();
        Base::tRequest words;
        if (!SplitRemoteManagerWords(line, static_cast<u32>(n), words)) abort();
        // Words with a NUL inside are cut by the list; compare what the list holds.
        Base::tRequest nonEmpty;
        for (CMyStringListT::Node* w = words.head; w != nullptr; w = w->next)
            if (w->Text()[0] != 0) nonEmpty.Add(w->Text());
        i32 length = words.Serialize(sent, Base::kSendSize);
        if (length > 0) {
            Base::tRequest again;
            if (!SplitRemoteManagerWords(sent, static_cast<u32>(length), again) || !SameWords(nonEmpty, again)) abort();
        }
        Base::tResponse response;
        i32 r = response.Parse(line, static_cast<u32>(n));
        if (r >= 0 && (response.status < 1 || response.status > 999 || static_cast<u64>(r) != response.count)) abort();
    }
}

void CheckBlock(const uint8_t* data, size_t size) {
    char line[Base::kLineBufferSize];
    Mem in(data, size);
    Mem decoded(nullptr, 0);
    if (!Base::ReadDotBlock(&in.s, &decoded.s, line)) return;
    const std::string text = decoded.Text();
    Mem encoded(nullptr, 0);
    decoded.s.Seek(0, 0);
    if (!Base::WriteDotBlock(&decoded.s, &encoded.s, line)) abort();
    encoded.s.Seek(0, 0);
    Mem again(nullptr, 0);
    if (!Base::ReadDotBlock(&encoded.s, &again.s, line)) abort();
    if (again.Text() != text) abort();

    Mem listInput(data, size);
    CMyStringListT list;
    if (!Base::stream_DotDecoder(&listInput.s, &list, line)) abort();
    std::string joined;
    for (const CMyStringListT::Node* node = list.head; node != nullptr; node = node->next) {
        joined += node->Text();
        joined += "\r\n";
    }
    // NUL bytes end a list string early; compare only texts without them.
    if (text.find('\0') == std::string::npos && joined != text) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if ((data[0] & 1) == 0) CheckLines(data + 1, size - 1);
    else CheckBlock(data + 1, size - 1);
    return 0;
}
