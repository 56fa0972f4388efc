/*
 * Turns ASN.1 values held by OpenSSL into a 32-bit number, a heap string or a file time. Each
 * conversion checks for null, reads the raw bytes with their stated length and reports failure by
 * returning false. They share no state and can be called in any order.
 */
#include "net/tls/Asn1Values.h"

#include <cstdlib>
#include <cstring>

#include "core/winport/TimeRecords.h"

namespace {

// Two decimal digits at text; false when either is not a digit.
bool TwoDigits(const u8* text, int* value) {
    // Reads two bytes unchecked; the caller must have made sure that they exist.
    if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return false;
    *value = (text[0] - '0') * 10 + (text[1] - '0');
    return true;
}

}  // namespace

bool Asn1IntegerValue(const ASN1_STRING* value, i32* out) {
    if (value == nullptr) return false;
    const int type = ASN1_STRING_type(value);
    // OpenSSL keeps the sign in the type and only the magnitude in the bytes.
    const bool negative = type == V_ASN1_NEG_INTEGER || type == V_ASN1_NEG_ENUMERATED;
    if (!negative && type != V_ASN1_INTEGER && type != V_ASN1_ENUMERATED) return false;
    const u8* bytes = ASN1_STRING_get0_data(value);
    // Unsigned, so that high bytes of a long value are shifted out without overflow; no bytes at
    // all give 0.
    u32 number = 0;
    for (int i = 0; i < ASN1_STRING_length(value); i++) number = (number << 8) | bytes[i];
    // Magnitude 5 becomes 0xFFFFFFFB, which is -5 as a signed number.
    if (negative) number = 0u - number;
    *out = static_cast<i32>(number);
    return true;
}

bool Asn1StringText(const ASN1_STRING* value, char** text) {
    if (value == nullptr) return false;
    const size_t length = static_cast<size_t>(ASN1_STRING_length(value));
    // *text must be null or a heap pointer. The result goes to a separate variable because a
    // failed realloc leaves the old block allocated.
    char* copy = static_cast<char*>(realloc(*text, length + 1));
    if (copy == nullptr) return false;
    if (length > 0) memcpy(copy, ASN1_STRING_get0_data(value), length);
    copy[length] = 0;
    *text = copy;
    return true;
}

bool Asn1TimeToFileTime(const ASN1_TIME* time, FILETIME* out) {
    if (time == nullptr) return false;
    const int type = ASN1_STRING_type(time);
    const int yearDigits = type == V_ASN1_UTCTIME ? 2 : type == V_ASN1_GENERALIZEDTIME ? 4 : 0;
    const int length = ASN1_STRING_length(time);
    // The 8 are month, day, hour and minute, so a UTCTime needs 10 characters and a
    // GeneralizedTime 12.
    if (yearDigits == 0 || length < yearDigits + 8) return false;
    const u8* text = ASN1_STRING_get0_data(time);
    int high = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (yearDigits == 4 && !TwoDigits(text, &high)) return false;
    // Points at the last two year digits in both forms, so the later offsets are the same.
    const u8* p = text + yearDigits - 2;
    if (!TwoDigits(p, &year) || !TwoDigits(p + 2, &month) || !TwoDigits(p + 4, &day) || !TwoDigits(p + 6, &hour) ||
        !TwoDigits(p + 8, &minute))
        return false;
    if (length >= yearDigits + 10) TwoDigits(p + 10, &second);  // optional: a zone letter leaves 0
    // "2025" gives 20 * 100 + 25; two digits give 2049 for 49 and 1950 for 50.
    if (yearDigits == 4) year += high * 100;
    else year += year < 50 ? 2000 : 1900;
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    SYSTEMTIME st{};
    st.wYear = static_cast<u16>(year);
    st.wMonth = static_cast<u16>(month);
    st.wDay = static_cast<u16>(day);
    st.wHour = static_cast<u16>(hour);
    st.wMinute = static_cast<u16>(minute);
    st.wSecond = static_cast<u16>(second);
    return SystemTimeToFileTime(&st, out) != 0;
}
