/*
 * Holds the keyword tables of the report configuration and turns names into numbers and names into
 * display labels. A keyword's position in its table is the number the filters store, so reordering
 * a table changes the meaning of those numbers. Label searches run over a key table built once
 * from the label list, and the position found there selects the label. A name without a label is
 * handed back unchanged, so callers can print the result directly.
 */
#include "reports/ReportKeywords.h"

#include <cstring>

#include "core/text/TextMatch.h"

namespace ReportKeywords {

namespace {

// Changes ASCII letters only and ignores the locale; bytes above 127 pass through as they are.
u8 Upper(u8 c) { return c >= 'a' && c <= 'z' ? static_cast<u8>(c - 32) : c; }

bool EqualNoCase(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (Upper(static_cast<u8>(*a)) != Upper(static_cast<u8>(*b))) return false;
    // At least one text has ended here, so the bytes are equal just when both have: "ALL" and
    // "ALL_TLD_PARAM" differ.
    return *a == *b;
}

struct Label {
    const char* key;
    const char* label;
};

// Longer keys stand before the keys that are their prefixes.
const Label kLabels[] = {
    {"HTTP_FLAG", "Filter"},
    {"HTTP_BLOCKED_URLCAT", "blocked URL categories"},
    {"HTTP_BLOCKED_COUNTRY", "blocked Countries"},
    {"HTTP_BLOCKED_CONTINENT", "blocked Continents"},
    {"HTTP_BLOCKED_INFECTED", "blocked Infections"},
    {"HTTP_BLOCKED_PERMISSIONSET", "blocked Permission sets"},
    {"HTTP_BLOCKED_CONTENTTYPE", "blocked content types"},
    {"HTTP_BLOCKED_TRANSFERLIMIT", "blocked Transferlimit"},
    {"HTTP_BLOCKED_URL", "blocked URL (Blacklist)"},
    {"HTTP_NOTINFECTED", "not blocked"},
    {"HTTP_BLOCKED", "blocked"},
    {"HTTP_NOTBLOCKED", "not blocked"},
    {"HTTP_ALL_ENTRIES", "all entries"},
    {"SMTP_FLAG", "Filter"},
    {"SMTP_SPF1", "SPF"},
    {"SMTP_GREY", "Greylisted"},
    {"SMTP_SPAM", "SPAM"},
    {"SMTP_PSPAM", "Possible SPAM"},
    {"SMTP_HAM", "HAM"},
    {"SMTP_INFECTED", "infected"},
    {"SMTP_NOTINFECTED", "not infected"},
    {"SMTP_BLOCKED", "blocked"},
    {"SMTP_NOTBLOCKED", "not blocked"},
    {"SMTP_ALL_ENTRIES", "all entries"},
    {"COUNT", "Number"},
    {"KB", "Kilobyte"},
    {"MB", "Megabyte"},
    {"GB", "Gigabyte"},
    {"HTTP_PERMISSIONSET", "Permission set"},
    {"HTTP_SOURCEIP", "Source IP"},
    {"HTTP_DESTINATIONDOMAIN", "Domain"},
    {"HTTP_DESTINATIONTLD", "Top level domain"},
    {"HTTP_SUBNET", "Subnet"},
    {"HTTP_NWGROUP", "Network group"},
    {"HTTP_CUSTOMERS", "Number of customers"},
    {"SMTP_MAILBOX", "Mailbox"},
    {"TIMESTAMP", "Time"},
    {"TOTAL", "Amount"},
};

// Taken from the list itself, so a new label needs no count to be adjusted.
constexpr size_t kLabelCount = sizeof kLabels / sizeof kLabels[0];

// The keys as a null-terminated table for IndexOfKeywordPrefix.
struct KeyTable {
    // One slot more than there are labels, for the null that ends the search.
    const char* keys[kLabelCount + 1];
    // Keeps the order of kLabels, because the lookups use a position in this table as an index
    // into that list.
    KeyTable() {
        for (size_t i = 0; i < kLabelCount; ++i) keys[i] = kLabels[i].key;
        keys[kLabelCount] = nullptr;
    }
};

// The table is built at the first call, which C++ guarantees to happen once even with several
// threads, and is never changed afterwards.
const KeyTable& Keys() {
    static const KeyTable table;
    return table;
}

} // namespace

const char* const kKinds[] = {"HTTP", "SMTP", nullptr};
const char* const kCharts[] = {"PIE", "BAR", "LINE", "TABLE", nullptr};
const char* const kPieShapes[] = {"FILL", "SLICE", "EMPTY", nullptr};
// VERTSTACK and HORSTACK stand before VERT and HOR, so that a prefix search does not stop at the
// shorter word.
const char* const kBarShapes[] = {"VERTSTACK", "VERT", "HORSTACK", "HOR", nullptr};
// Must keep the order of the constants from kHour to kYear, as TimeUnitName uses the unit as an
// index.
const char* const kTimeUnits[] = {"HOUR", "DAY", "WEEK", "MONTH", "QUARTER", "YEAR", nullptr};
const char* const kSizeUnits[] = {"K", "M", "G", nullptr};
// Same order as HttpGroup in the HTTP filter, which explains why ALL_PERMISSIONSET_PARAM comes
// last, at 23. Several short names precede longer ones that begin with them, so this table suits
// the exact search alone.
const char* const kHttpGroups[] = {"ALL",
                                   "ALL_CUSTOMERS_NWGROUP_PARAM",
                                   "ALL_CUSTOMERS_SUBNET_PARAM",
                                   "ALL_DOMAIN_PARAM",
                                   "ALL_NWGROUP_PARAM",
                                   "ALL_SRCIP_PARAM",
                                   "ALL_SUBNET_PARAM",
                                   "ALL_TLD_PARAM",
                                   "TOP_DOMAIN",
                                   "TOP_DOMAIN_NWGROUP_PARAM",
                                   "TOP_DOMAIN_PERMISSIONSET_PARAM",
                                   "TOP_DOMAIN_SRCIP_PARAM",
                                   "TOP_DOMAIN_SUBNET_PARAM",
                                   "TOP_NWGROUP",
                                   "TOP_PERMISSIONSET",
                                   "TOP_SRCIP",
                                   "TOP_SUBNET",
                                   "TOP_SUBNET_NWGROUP_PARAM",
                                   "TOP_TLD",
                                   "TOP_TLD_NWGROUP_PARAM",
                                   "TOP_TLD_PERMISSIONSET_PARAM",
                                   "TOP_TLD_SRCIP_PARAM",
                                   "TOP_TLD_SUBNET_PARAM",
                                   "ALL_PERMISSIONSET_PARAM",
                                   nullptr};
// Same order as SmtpGroup; the longer ALL_MAILBOX_PARAM must stay before ALL for the prefix
// search.
const char* const kSmtpGroups[] = {"ALL_MAILBOX_PARAM", "ALL", "TOP_MAILBOX", nullptr};

// Compares whole names. Null or empty text gives -1, the same as an unknown name, so a missing key
// needs no separate test by the caller.
int IndexOfNameNoCase(const char* text, const char* const* table) {
    if (text == nullptr || text[0] == 0 || table == nullptr) return -1;
    for (int i = 0; table[i] != nullptr; ++i)
        if (EqualNoCase(text, table[i])) return i;
    return -1;
}

const char* TimeUnitName(int unit) { return unit >= kHour && unit <= kYear ? kTimeUnits[unit] : "NONE"; }

// A unit of -1, which the filters use when counting instead of summing volumes, gives "NONE".
const char* SizeUnitName(int unit) { return unit >= 0 && unit <= 2 ? kSizeUnits[unit] : "NONE"; }

// Searches by prefix, so the order of kLabels decides between keys that begin alike. When nothing
// fits, the caller gets its own pointer back and not a copy.
const char* LookupReportLabel(const char* name) {
    const int i = IndexOfKeywordPrefix(name, Keys().keys);
    return i >= 0 ? kLabels[i].label : name;
}

// For names that must not be matched by their beginning alone: "total" becomes "Amount", while
// "total2" comes back unchanged.
const char* LookupExactReportLabel(const char* name) {
    const int i = IndexOfNameNoCase(name, Keys().keys);
    return i >= 0 ? kLabels[i].label : name;
}

} // namespace ReportKeywords
