/*
 * Splits an SMTP path into lower-cased local part, domain and full address, and reads the SIZE
 * parameter behind it. Parse checks the whole path before it copies anything into the buffer;
 * ParseMailFrom runs Parse and goes on from the end it reports. The capacity field decides
 * ownership in Parse, Assign and the destructor alike.
 */
#include "core/text/MailPath.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char kEmpty[] = "";
constexpr u64 kMaxPathChars = 254;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsPathEnd(char c) { return c == 0 || c == ' ' || c == '\t' || c == '>'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

void CopyLower(char* dst, const char* src, size_t n) {
    for (size_t i = 0; i < n; ++i)
        dst[i] = Lower(src[i]);
}

bool Inside(const char* p, const char* block, u64 length) {
    // The two pointers may belong to different objects, kEmpty for one, so they are compared as
    // integers.
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    uintptr_t b = reinterpret_cast<uintptr_t>(block);
    return block && a >= b && a < b + length;
}

// A plain decimal number; saturates at the largest u64. 0 when the text
// holds anything else.
u64 ParseSize(const char* p, const char* end) {
    u64 v = 0;
    if (p == end)
        return 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        u64 digit = static_cast<u64>(*p - '0');
        // The test comes before the multiplication: with v at 1844674407370955161 a digit 5 still
        // fits and gives the largest u64, while a 6 saturates. A later character that is no digit
        // still gives 0.
        v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
    }
    return v;
}

} // namespace

MailPath::MailPath() : address(kEmpty), localPart(kEmpty), domain(kEmpty) {}

MailPath::~MailPath() {
    if (capacity != 0)
        free(buffer);
}

// Keeps buffer and capacity, so that a later Parse can use the block again.
void MailPath::SetEmpty() {
    address = localPart = domain = kEmpty;
    valid = 0;
}

BOOL MailPath::Parse(const char* text, BOOL allowEmpty, const char** end) {
    SetEmpty();
    const char* p = text;
    while (IsBlank(*p))
        ++p;
    if (p[0] == '<' && p[1] == '>') {
        if (!allowEmpty)
            return FALSE;
        valid = 1;
        if (end)
            *end = p + 2;
        return TRUE;
    }
    if (*p == '<')
        ++p;

    const char* start = p;
    bool quoted = false;
    for (;; ++p) {
        if (*p == 0)
            return FALSE; // no domain
        if (*p == '"')
            quoted = !quoted;
        else if (!quoted && (*p == '@' || *p == '%'))
            break;
        else if (!quoted && IsPathEnd(*p))
            return FALSE;
    }
    const char* localEnd = p++;
    const char* domainStart = p;
    // The first unquoted separator has ended the local part, so a second one, as in "a%b@c", is
    // refused.
    for (; !IsPathEnd(*p); ++p) {
        if (*p == '@' || *p == '%')
            return FALSE;
    }
    const char* domainEnd = p;
    if (*p == '>')
        ++p;
    size_t localLen = static_cast<size_t>(localEnd - start);
    size_t domainLen = static_cast<size_t>(domainEnd - domainStart);
    if (localLen == 0 || domainLen == 0 || localLen + 1 + domainLen >= kMaxPathChars)
        return FALSE;

    u64 need = localLen + 1 + localLen + 1 + domainLen + 1;
    // A buffer that is not owned has capacity 0, so it is replaced and never written to. The text
    // must not lie in this object's own buffer, which may be freed before the copy reads it.
    if (need > capacity) {
        char* block = static_cast<char*>(malloc(need));
        if (!block)
            return FALSE;
        if (capacity != 0)
            free(buffer);
        buffer = block;
        capacity = need;
    }
    char* full = buffer + localLen + 1;
    CopyLower(buffer, start, localLen);
    buffer[localLen] = 0;
    CopyLower(full, start, localLen);
    full[localLen] = '@';
    CopyLower(full + localLen + 1, domainStart, domainLen);
    full[localLen + 1 + domainLen] = 0;
    length = need;
    localPart = buffer;
    address = full;
    domain = full + localLen + 1;
    valid = 1;
    if (end)
        *end = p;
    return TRUE;
}

BOOL MailPath::ParseMailFrom(const char* text) {
    // Cleared before Parse, so a refused path leaves 0 as well.
    declaredSize = 0;
    const char* p;
    if (!Parse(text, TRUE, &p))
        return FALSE;
    for (;;) {
        while (IsBlank(*p))
            ++p;
        if (*p == 0)
            break;
        const char* word = p;
        while (*p && !IsBlank(*p))
            ++p;
        static const char kSize[] = "size=";
        size_t n = sizeof kSize - 1;
        if (static_cast<size_t>(p - word) < n)
            continue;
        bool match = true;
        for (size_t i = 0; i < n && match; ++i)
            match = Lower(word[i]) == kSize[i];
        // When the parameter stands more than once, the last one counts.
        if (match)
            declaredSize = ParseSize(word + n, p);
    }
    return TRUE;
}

void MailPath::Assign(const MailPath& other) {
    if (&other == this)
        return;
    // After a failed or empty parse the other object may still hold a buffer while its texts point
    // at kEmpty; that case goes to the else branch.
    if (Inside(other.localPart, other.buffer, other.length)) {
        char* block = other.buffer;
        u64 blockCapacity = 0;
        if (other.capacity != 0) {
            block = static_cast<char*>(malloc(other.length));
            if (!block) {
                SetEmpty();
                return;
            }
            memcpy(block, other.buffer, other.length);
            blockCapacity = other.length;
        }
        if (capacity != 0)
            free(buffer);
        buffer = block;
        capacity = blockCapacity;
        length = other.length;
        // Each text keeps its offset from the start of the buffer, whether the block is a copy or
        // shared.
        localPart = buffer + (other.localPart - other.buffer);
        address = buffer + (other.address - other.buffer);
        domain = buffer + (other.domain - other.buffer);
    } else {
        address = localPart = domain = kEmpty;
    }
    valid = other.valid;
}
