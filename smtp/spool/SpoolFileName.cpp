/*
 * Converts between a spool file name and its fields. Parse walks one pointer through small readers
 * that advance it only on success, and Format writes the same fixed widths back, so a formatted
 * name parses again while the retries stay within four digits. SetNow draws its counter from the
 * process-wide SmtpQueueServers.
 */
#include "smtp/spool/SpoolFileName.h"

#include <cstring>
#include <strings.h>

#include "core/winport/ThreadClock.h"
#include "smtp/spool/SmtpQueueServers.h"

namespace {

// Reads exactly width decimal digits (no sign, no blanks) into *value.
bool ReadDecimal(const char*& p, u32 width, u32* value) {
    u32 v = 0;
    u32 n = 0;
    // The terminator is not a digit, so a short text ends the loop before anything behind it is
    // read: width 4 on "12_" stops at n = 2 and fails.
    while (n < width && p[n] >= '0' && p[n] <= '9') {
        v = v * 10 + static_cast<u32>(p[n] - '0');
        ++n;
    }
    if (n != width) return false;
    p += n;
    *value = v;
    return true;
}

// Reads exactly width hexadecimal digits of either case.
bool ReadHex(const char*& p, u32 width, u32* value) {
    u32 v = 0;
    u32 n = 0;
    for (; n < width; ++n) {
        const char c = p[n];
        u32 digit;
        if (c >= '0' && c <= '9') digit = static_cast<u32>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<u32>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<u32>(c - 'A' + 10);
        else break;
        // Eight digits, the width Parse asks for, fill the 32 bits exactly, so nothing is shifted
        // out.
        v = (v << 4) | digit;
    }
    if (n != width) return false;
    p += n;
    *value = v;
    return true;
}

bool Expect(const char*& p, char c) {
    if (*p != c) return false;
    ++p;
    return true;
}

bool ReadField16(const char*& p, u32 width, u16* out) {
    u32 v;
    if (!ReadDecimal(p, width, &v)) return false;
    *out = static_cast<u16>(v);
    return true;
}

}  // namespace

void SpoolFileName::SetNow(const char* newState) {
    GetLocalTime(&time);
    counter = SmtpQueueServers::Instance().NextCounter();
    retries = 0;
    SetState(newState);
}

void SpoolFileName::SetState(const char* newState) {
    // strnlen bounds the read as well as the copy, which leaves the last byte of state for the
    // terminator.
    size_t n = newState != nullptr ? strnlen(newState, kSpoolStateMax) : 0;
    memcpy(state, newState, n);
    state[n] = '\0';
}

bool SpoolFileName::Parse(const char* name) {
    const char* p = name;
    // Starts as a copy of time, so the parts a name does not hold survive, and the number fields
    // change only once the whole name has parsed.
    SYSTEMTIME t = time;
    u32 c = 0;
    u32 r = 0;
    // The chain stops at the first mismatch; the comma expression steps over the prefix and yields
    // true. "EMail_20240305_070809_0000001F_0002.wait" gives 5 March 2024 07:08:09, counter 31,
    // retries 2 and leaves p at "wait".
    const bool ok = p != nullptr && strncmp(p, "EMail_", 6) == 0 && (p += 6, true) &&
                    ReadField16(p, 4, &t.wYear) && ReadField16(p, 2, &t.wMonth) && ReadField16(p, 2, &t.wDay) &&
                    Expect(p, '_') && ReadField16(p, 2, &t.wHour) && ReadField16(p, 2, &t.wMinute) &&
                    ReadField16(p, 2, &t.wSecond) && Expect(p, '_') && ReadHex(p, 8, &c) && Expect(p, '_') &&
                    ReadDecimal(p, 4, &r) && Expect(p, '.');
    // The state runs to the first white space, as the name's reader always
    // took it; at least one character.
    size_t n = 0;
    if (ok) {
        while (n < kSpoolStateMax && p[n] != '\0' && p[n] != ' ' && p[n] != '\t' && p[n] != '\r' && p[n] != '\n' &&
               p[n] != '\v' && p[n] != '\f')
            ++n;
    }
    // Covers both a failed chain and an empty state after the dot.
    if (n == 0) {
        state[0] = '\0';
        return false;
    }
    time = t;
    counter = c;
    retries = r;
    memcpy(state, p, n);
    state[n] = '\0';
    return true;
}

bool SpoolFileName::StateIs(const char* text) const {
    return strcasecmp(state, text) == 0;
}

void SpoolFileName::Format(FString& out) const {
    out.AppendFormat("EMail_%.4d%.2d%.2d_%.2d%.2d%.2d_%.8X_%.4u.%s", time.wYear, time.wMonth, time.wDay, time.wHour,
                     time.wMinute, time.wSecond, counter, retries, state);
}
