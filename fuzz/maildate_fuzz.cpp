// libFuzzer target for the date readers of mail and HTTP headers (untrusted
// text): a date that reads must be a valid calendar time, a failed read
// leaves the record zeroed, and what the writers make of a date reads back
// as the same time.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "core/strings/FString.h"
#include "core/text/MailDate.h"
#include "net/httpproto/HttpDate.h"

namespace {

bool IsZero(const SYSTEMTIME& st) {
    SYSTEMTIME zero;
    memset(&zero, 0, sizeof zero);
    return memcmp(&st, &zero, sizeof st) == 0;
}

void CheckFields(const SYSTEMTIME& st) {
    if (st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 || st.wDay > 31 || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wDayOfWeek > 6 || st.wYear < 1601)
        abort();
}

bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
           a.wMinute == b.wMinute && a.wSecond == b.wSecond;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    char* text = static_cast<char*>(malloc(size + 1));
    if (size != 0) memcpy(text, data, size);
    text[size] = 0;

    SYSTEMTIME st;
    for (BOOL (*parse)(const char*, SYSTEMTIME*) : {ParseRfc822Date, ParseDateString}) {
        if (!parse(text, &st)) {
            if (!IsZero(st)) abort();
            continue;
        }
        CheckFields(st);
        // The written form of the date reads back as the same UTC time.
        char written[64];
        FormatRfc822Date(written, &st, FALSE);
        SYSTEMTIME again;
        if (st.wYear <= 9999 && (!ParseRfc822Date(written, &again) || !SameTime(st, again))) abort();
    }

    FString http;
    http.Append(text, static_cast<u32>(strlen(text)));
    i64 t = ParseHttpDate(http);
    if (t != 0) {
        FString written;
        FormatHttpDate(t, written);
        if (ParseHttpDate(written) != t) abort();
    }
    ParseDottedDateTime(http);
    free(text);
    return 0;
}
