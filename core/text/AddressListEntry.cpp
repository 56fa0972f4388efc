/*
 * Takes the first entry off a list of mail addresses and splits it into address, display name,
 * domain and local part. The entry is cut at its separator, copied without outer blanks into a
 * stack buffer, then divided at a blank into a mailbox side and a name side. An at sign outside
 * double quotes finally decides success. Callers walk a list by passing the returned next pointer
 * back in until it is null; the bool describes only the current entry.
 */
#include "core/text/AddressListEntry.h"

#include <cstdio>
#include <cstring>

#include "core/text/MailAddress.h"

namespace {

// A separator is found at index 254 at the latest, so an entry that ends at one is at most
// kMaxEntry long. Change both limits together.
constexpr u32 kScanLimit = 255;
constexpr u32 kMaxEntry = 254;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Copies [start, end) into out (kAddressPartSize bytes) after dropping the
// characters of trim from both ends.
void CopyTrimmed(char* out, const char* start, const char* end, const char* trim) {
    if (out == nullptr) return;
    while (start < end && strchr(trim, *start) != nullptr)
        start++;
    while (end > start && strchr(trim, end[-1]) != nullptr)
        end--;
    u64 n = static_cast<u64>(end - start);
    // Longer parts are cut silently, leaving room for the terminator.
    if (n > kAddressPartSize - 1) n = kAddressPartSize - 1;
    memcpy(out, start, n);
    out[n] = 0;
}

// Drops the characters of set from both ends of [*start, *end).
void Strip(const char** start, const char** end, const char* set) {
    while (*start < *end && strchr(set, **start) != nullptr)
        ++*start;
    while (*end > *start && strchr(set, (*end)[-1]) != nullptr)
        --*end;
}

bool MailboxAt(const char* p, const char** end) {
    if (*p == '<') p++;
    return ParseMailbox(p, end) != FALSE;
}

// Finds the end of the first entry: a ";" outside quotes, else the first ","
// outside quotes, within the first 255 characters. A single quote opens a
// quoted run only at the start or after a blank or tab, so an apostrophe
// inside a name ("O'Brien") does not hide the separators after it.
const char* FindEntryEnd(const char* text) {
    bool inDouble = false, inSingle = false;
    const char* comma = nullptr;
    for (u32 i = 0; i < kScanLimit && text[i] != 0; i++) {
        char c = text[i];
        if (c == '"' && !inSingle) {
            inDouble = !inDouble;
        } else if (c == '\'' && !inDouble) {
            if (inSingle)
                inSingle = false;
            else if (i == 0 || IsBlank(text[i - 1]))
                inSingle = true;
        } else if (!inDouble && !inSingle) {
            if (c == ';') return text + i;
            if (c == ',' && comma == nullptr) comma = text + i;
        }
    }
    return comma;
}

} // namespace

bool ParseAddressListEntry(const char* text, const char** next, char* address, char* displayName,
                           char* domain, char* localPart) {
    char* outputs[] = {address, displayName, domain, localPart};
    for (char* out : outputs)
        if (out != nullptr) *out = 0;
    if (text == nullptr) {
        if (next) *next = nullptr;
        return false;
    }
    const char* separator = FindEntryEnd(text);
    u64 length = separator ? static_cast<u64>(separator - text) : strlen(text);
    if (next) *next = separator ? separator + 1 : nullptr;
    // Only text without a separator in range can be this long, so next is already null here and a
    // caller's loop ends. Blanks count, since stripping comes later.
    if (length > kMaxEntry) return false;

    char entry[kMaxEntry + 1];
    const char* es = text;
    const char* ee = text + length;
    Strip(&es, &ee, " \t");
    u64 n = static_cast<u64>(ee - es);
    memcpy(entry, es, n);
    entry[n] = 0;
    const char* entryEnd = entry + n;

    const char* addrStart = entry;
    const char* addrEnd = entryEnd;
    const char* nameStart = nullptr;
    const char* nameEnd = nullptr;
    // A bare "<address>" loses its brackets too: "To: <a@b>" is common.
    bool bracketsOnly = true;
    const char* split = FindLastUnquoted(entry, ' ');
    if (split == nullptr) split = FindLastUnquoted(entry, '\t');
    if (split != nullptr) {
        const char* mailboxEnd = nullptr;
        bool trim = true;
        if (MailboxAt(split + 1, &mailboxEnd)) {
            addrStart = split + 1;
            nameStart = entry;
            nameEnd = split;
        } else if (MailboxAt(entry, &mailboxEnd)) {
            const char* first = strchr(entry, *split);
            addrEnd = first;
            nameStart = first + 1;
            nameEnd = entryEnd;
        } else {
            const char* at = nullptr;
            for (const char* p = entry; *p != 0 && at == nullptr; p++)
                if (ParseMailbox(p, &mailboxEnd)) at = p;
            if (at != nullptr) {
                addrStart = at;
                addrEnd = mailboxEnd;
                nameStart = entry;
                nameEnd = at > entry ? at - 1 : entry;
                trim = false;
            } else {
                // No mailbox anywhere: the last word stands in as the address, and the at sign
                // search below decides.
                addrStart = split + 1;
                nameStart = entry;
                nameEnd = split;
            }
        }
        if (trim) {
            Strip(&addrStart, &addrEnd, "<>");
            Strip(&nameStart, &nameEnd, " \t");
            Strip(&nameStart, &nameEnd, "\"'");
        }
        bracketsOnly = false;
    }
    if (bracketsOnly) Strip(&addrStart, &addrEnd, "<>");

    // The at sign that splits the address, outside double quotes.
    const char* atSign = nullptr;
    bool inQuote = false;
    for (const char* p = addrStart; p < addrEnd && atSign == nullptr; p++) {
        if (*p == '"')
            inQuote = !inQuote;
        else if (*p == '@' && !inQuote)
            atSign = p;
    }
    if (atSign != nullptr) {
        CopyTrimmed(address, addrStart, addrEnd, "'\" \t");
        CopyTrimmed(localPart, addrStart, atSign, "'\" \t");
        CopyTrimmed(domain, atSign + 1, addrEnd, "'\" \t");
        // Parentheses go too, so a name written as "(Ann Lee)" comes out as "Ann Lee".
        if (nameStart != nullptr) CopyTrimmed(displayName, nameStart, nameEnd, "'\" \t()");
        return true;
    }
    if (nameStart != nullptr) {
        if (displayName != nullptr) {
            // Without an at sign the split was no address boundary, so both halves are joined
            // again: "Ann Lee" becomes the display name and the other outputs stay empty.
            snprintf(displayName, kAddressPartSize, "%.*s %.*s",
                     static_cast<int>(nameEnd - nameStart), nameStart,
                     static_cast<int>(addrEnd - addrStart), addrStart);
        }
    } else {
        // A single word such as "postmaster" is reported as a local part, still with false.
        CopyTrimmed(localPart, addrStart, addrEnd, "");
    }
    return false;
}
