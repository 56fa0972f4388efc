// libFuzzer target: feeds the input, line by line, to the FTP reply parser,
// one reply after the other, and checks what it keeps: the text within its
// cap, a code of three digits, and a multi-line reply ending only on a line
// that begins with its own code.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "service/upstream/FtpReplyParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const char* end = text + size;
    FtpReplyParser parser;
    FString_G reply;
    parser.Start(reply);
    bool first = true;
    char firstCode[3] = {0, 0, 0};
    while (text < end) {
        const char* lf = static_cast<const char*>(memchr(text, '\n', static_cast<size_t>(end - text)));
        const char* lineEnd = lf ? lf : end;
        u32 length = static_cast<u32>(lineEnd - text);
        if (length > 0 && text[length - 1] == '\r') --length;  // as the line reader drops it
        FtpReplyParser::Result result = parser.Feed(text, length, reply);
        if (reply.Length() > FtpReplyParser::kMaxStored) abort();
        if (result != FtpReplyParser::kMore && result != FtpReplyParser::kDone &&
            result != FtpReplyParser::kTooShort && result != FtpReplyParser::kInvalidCode) {
            abort();
        }
        if (first && result != FtpReplyParser::kTooShort && result != FtpReplyParser::kInvalidCode) {
            memcpy(firstCode, text, 3);
            if (parser.GetCode() > 999) abort();
        }
        if (result == FtpReplyParser::kDone && !first && (length < 3 || memcmp(text, firstCode, 3) != 0)) abort();
        if (result == FtpReplyParser::kMore) {
            first = false;
        } else {
            parser.Start(reply);
            if (reply.Length() != 0 || parser.GetCode() != 0) abort();
            first = true;
        }
        text = lineEnd + 1;
    }
    return 0;
}
