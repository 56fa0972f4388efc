/*
 * Turns a compile result code into its message by indexing a constant table, after a range check.
 */
#include "codecs/regex/RegexSyntax.h"

namespace {

// Indexed by the REGEX_ERR codes, so the order must follow that enum: entry 7 is the text for
// REGEX_ERR_BRACKET.
const char* const kErrorTexts[] = {
    "Success",
    "No match",
    "Invalid regular expression",
    "Invalid collation character",
    "Invalid character class name",
    "Trailing backslash",
    "Invalid back reference",
    "Unmatched [ or [^",
    "Unmatched ( or \\(",
    "Unmatched \\{",
    "Invalid content of \\{\\}",
    "Invalid range end",
    "Memory exhausted",
    "Invalid preceding regular expression",
    "Premature end of regular expression",
    "Regular expression too big",
    "Unmatched ) or \\)",
};

}  // namespace

const char* RegexErrorText(int code) {
    if (code < 0 || code >= static_cast<int>(sizeof(kErrorTexts) / sizeof(kErrorTexts[0])))
        return "";
    return kErrorTexts[code];
}
