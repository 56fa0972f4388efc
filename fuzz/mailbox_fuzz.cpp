// libFuzzer target for the mail address grammar (header and SMTP text,
// untrusted): every recognizer that accepts must end inside the text and
// past where it began, and a whole valid mailbox must read as a mailbox up
// to its end. SMTP paths must stay terminated and lower-cased.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "core/text/MailAddress.h"
#include "core/text/MailPath.h"

namespace {

using Recognizer = BOOL (*)(const char*, const char**);

void CheckEnd(const char* text, size_t length, const char* end, bool mayBeEmpty) {
    if (end < text || end > text + length || (!mayBeEmpty && end == text)) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return 0;
    char* text = static_cast<char*>(malloc(size + 1));
    if (size != 0) memcpy(text, data, size);
    text[size] = 0;
    const size_t length = strlen(text);

    const Recognizer recognizers[] = {ParseLabelChars, ParseDomainLabel,  ParseDomainLiteral, ParseSubDomain,
                                      ParseDomain,     ParseHostName,     ParseQuotedText,    ParseQuotedString,
                                      ParseDotAtom,    ParseLocalPart,    ParseMailbox,       SkipDigits};
    // Many start positions: the recognizers are used inside longer texts.
    for (size_t at = 0; at < length && at < 128; at++) {
        for (Recognizer recognize : recognizers) {
            const char* end = reinterpret_cast<const char*>(1);
            if (recognize(text + at, &end)) {
                CheckEnd(text + at, length - at, end, false);
            } else if (end != reinterpret_cast<const char*>(1)) {
                abort();  // *end is left alone on FALSE
            }
        }
    }
    if (IsValidMailbox(text)) {
        const char* end = nullptr;
        if (!ParseMailbox(text, &end) || end != text + length) abort();
    }
    if (IsAllDigits(text) && length == 0) abort();
    FindFirstUnquoted(text, '@');
    FindLastUnquoted(text, '@');

    for (BOOL allowEmpty : {FALSE, TRUE}) {
        MailPath path;
        const char* end = nullptr;
        if (path.Parse(text, allowEmpty, &end)) {
            CheckEnd(text, length, end, false);
            if (!path.valid) abort();
            for (const char* p = path.address; *p; p++)
                if (*p >= 'A' && *p <= 'Z') abort();
        } else if (path.valid || path.address[0] != 0 || path.localPart[0] != 0 || path.domain[0] != 0) {
            abort();
        }
    }
    MailPath from;
    from.ParseMailFrom(text);
    free(text);
    return 0;
}
