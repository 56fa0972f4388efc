/*
 * Matches one capability line against a keyword list and uses the index found to reach the row
 * that holds the offset of the flag to set. The character behind the keyword decides whether the
 * match counts, and only the SIZE row goes on to read a number.
 */
#include "core/text/EhloKeywords.h"

#include <cstddef>

#include "core/text/TextMatch.h"

namespace {

struct Row {
    const char* keyword;
    size_t flag; // offset of the bool in SmtpServerCaps
};

// The lookup stops at the first row that matches, so the second PIPELINING
// row is never reached.
const Row kRows[] = {
    {"PIPELINING", offsetof(SmtpServerCaps, pipelining)},
    {"ENHANCEDSTATUSCODES", offsetof(SmtpServerCaps, enhancedStatusCodes)},
    {"AUTH", offsetof(SmtpServerCaps, auth)},
    {"8BITMIME", offsetof(SmtpServerCaps, eightBitMime)},
    {"CHUNKING", offsetof(SmtpServerCaps, chunking)},
    {"STARTTLS", offsetof(SmtpServerCaps, startTls)},
    {"HELP", offsetof(SmtpServerCaps, help)},
    {"PIPELINING", offsetof(SmtpServerCaps, pipelining)},
    {"SIZE", offsetof(SmtpServerCaps, sizeAdvertised)},
    {"BINARYMIME", offsetof(SmtpServerCaps, binaryMime)},
};

// Must keep the order of kRows, since an index found here picks the row there; the null ends the
// list.
const char* const kKeywords[] = {
    "PIPELINING", "ENHANCEDSTATUSCODES", "AUTH", "8BITMIME",   "CHUNKING", "STARTTLS",
    "HELP",       "PIPELINING",          "SIZE", "BINARYMIME", nullptr};

// Index of the SIZE row in kRows; it has to follow when rows move.
constexpr int kSizeRow = 8;
constexpr i64 kMaxSize = 0x7FFFFFFFFFFFFFFFll;

} // namespace

void ParseEhloKeyword(SmtpServerCaps* caps, const char* line) {
    if (caps == nullptr || line == nullptr) return;
    int row = IndexOfKeywordPrefix(line, kKeywords);
    if (row < 0) return;
    const char* after = line;
    for (const char* k = kRows[row].keyword; *k; k++)
        after++;
    // Turns away a longer word that merely begins with a keyword, such as "SIZES".
    if (*after != 0 && *after != '\t' && *after != '=' && *after != ' ') return;
    *reinterpret_cast<bool*>(reinterpret_cast<char*>(caps) + kRows[row].flag) = true;
    if (row != kSizeRow || (*after != ' ' && *after != '\t')) return;
    while (*after == ' ' || *after == '\t')
        after++;
    i64 value = 0;
    for (; *after >= '0' && *after <= '9'; after++) {
        i64 digit = *after - '0';
        // The limit is tested before multiplying, so the product cannot overflow; once at the
        // maximum, further digits leave it there.
        value = value > (kMaxSize - digit) / 10 ? kMaxSize : value * 10 + digit;
    }
    caps->maxMessageSize = value == 0 ? -1 : value;
}
