// Looking a URL up: its domain keys and path keys, each one bisection in
// the key table of its length; the categories found, with the categories
// they imply, written as a comma-separated list.

#include <cstdio>
#include <cstring>

#include "codecs/regex/RegexSearch.h"
#include "core/text/Ipv4Text.h"
#include "core/text/UrlEncoding.h"
#include "filterlib/url/UrlFilterEngine.h"
#include "filterlib/url/CUrlReporting.h"
#include "filterlib/url/UrlKeyHash.h"
#include "filterlib/url/UrlKeys.h"

namespace {

// Web-cache URLs embed other URLs; an embedded one may embed again, but
// only this deep.
constexpr u32 kMaxWebCacheDepth = 4;

bool IsPrivateAddress(u32 address) {
    // Network byte order: the first number of the text is the lowest byte.
    u8 a = static_cast<u8>(address);
    u8 b = static_cast<u8>(address >> 8);
    return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

// True only when the pair of category and key was not there yet. The array stays sorted by
// category first, which lets callers find category 0 at the front and print each category once.
bool InsertResult(GrowArray<UrlKeyRecord>* result, u64 key, u16 category) {
    return result->SortedInsert(UrlKeyRecord{key, category, 0}, GrowInsert::Refuse,
                                CompareByCategoryAndKey<UrlKeyRecord, UrlKeyRecord>) >= 0;
}

// The key after each byte is itself the key of that prefix, so a caller can grow a result with
// UrlKeyStep instead of hashing again. Empty text gives kUrlKeyStart.
u64 HashText(const u64* table, const char* text, u32 length) {
    u64 key = kUrlKeyStart;
    for (u32 i = 0; i < length; ++i)
        key = UrlKeyStep(table, key, static_cast<u8>(text[i]));
    return key;
}

} // namespace

void UrlFilterEngine::LookupKey(u32 length, u64 key, GrowArray<UrlKeyRecord>* result) const {
    const KeyTable& table = Keys(length);
    i64 found = table.BinarySearch(key, CompareRecordToKey);
    if (found < 0)
        return;
    // One key may be listed by several categories, and the bisection can land anywhere in that
    // run, so step back to its first record before walking forward.
    while (found > 0 && table[found - 1].key == key)
        --found;
    for (u64 i = static_cast<u64>(found); i < table.Count() && table[i].key == key; ++i) {
        u16 category = table[i].category;
        if (!InsertResult(result, key, category))
            continue;
        // Implied categories are filed under the key that was hit. Only this category's own set is
        // read; the sets of the categories it implies are not followed from here.
        const CategorySet& implied = m_categories[category].implied;
        for (u64 j = 0; j < implied.Count(); ++j)
            InsertResult(result, key, implied[j]);
    }
}

// Runs the embedded URL through CategorizeAt one level deeper, into the same result. Depths 0 to 3
// expand; a URL reached at depth 4 still has its own keys looked up but is not searched for
// another.
void UrlFilterEngine::ExpandWebCacheUrl(const char* text, GrowArray<UrlKeyRecord>* result, u32 depth) const {
    if (m_webCachePatterns.Count() == 0 || depth >= kMaxWebCacheDepth)
        return;
    size_t length = std::strlen(text);
    // The search takes its lengths as int, so longer text is left unexpanded.
    if (length > 0x7FFFFFFF)
        return;
    RegexScratch scratch{};
    RegexRegisters regs{};
    for (u64 i = 0; i < m_webCachePatterns.Count(); ++i) {
        int at = RegexSearch(m_webCachePatterns[i], &scratch, text, static_cast<int>(length), 0,
                             static_cast<int>(length), &regs);
        // Register 1 is the pattern's first capture group. A pattern without a group, or whose
        // group is unset or empty, leaves the trial to the next pattern.
        if (at < 0 || regs.count < 2 || regs.start[1] < 0 || regs.end[1] <= regs.start[1])
            continue;
        // The first pattern with a non-empty capture ends the trial. A
        // capture as long as its input would only find itself again.
        size_t captured = static_cast<size_t>(regs.end[1] - regs.start[1]);
        if (captured < length) {
            char* inner = static_cast<char*>(std::malloc(captured + 1));
            if (inner != nullptr) {
                std::memcpy(inner, text + regs.start[1], captured);
                inner[captured] = '\0';
                UrlDecode(inner, inner);
                CategorizeAt(inner, result, depth + 1);
                std::free(inner);
            }
        }
        break;
    }
    std::free(regs.start);
    std::free(regs.end);
    RegexScratchFree(&scratch);
}

// Hits are added to what result already holds, and the empty test for reporting and the
// ignored_url reset look at the whole array, so pass an empty one.
bool UrlFilterEngine::Categorize(const char* url, GrowArray<UrlKeyRecord>* result) const {
    return CategorizeAt(url, result, 0);
}

bool UrlFilterEngine::CategorizeAt(const char* url, GrowArray<UrlKeyRecord>* result, u32 depth) const {
    const char* text = SkipUrlScheme(url);
    // The embedded URL goes first: an ignored_url hit inside it clears only what was gathered so
    // far, while one on the outer URL clears both. Its hits also remain when the outer text has no
    // usable host.
    ExpandWebCacheUrl(text, result, depth);

    UrlKeyParts parts;
    if (!SplitUrlForKeys(text, &parts))
        return false;
    const u64* table = GetCrc64Table();
    const char* h = parts.hostKey;
    u64 hostKey = HashText(table, h, parts.hostKeyLength);

    const char* cursor = h;
    u32 address = 0;
    // The address must reach up to the "/" that ends the host key, so a name that merely starts
    // with four numbers gets no address category.
    if (ReadIpv4Address(&cursor, &address) && *cursor == '/')
        InsertResult(result, hostKey, IsPrivateAddress(address) ? kCategoryPrivateIp : kCategoryPublicIp);

    // The host and every tail behind a dot, each with its "/".
    LookupKey(parts.hostKeyLength, hostKey, result);
    for (u32 i = 0; i < parts.hostKeyLength; ++i) {
        if (h[i] != '.')
            continue;
        u32 length = parts.hostKeyLength - i - 1;
        LookupKey(length, HashText(table, h + i + 1, length), result);
    }

    // Path keys: the base text grown by one path byte at a time.
    u32 length = parts.hostKeyLength - parts.baseOffset;
    // The base may start inside the host key. With an offset of 4 in the example above it is
    // "example.com/", and path bytes "ab" then give keys of 13 and 14 bytes.
    u64 key = parts.baseOffset == 0 ? hostKey : HashText(table, h + parts.baseOffset, length);
    for (const char* p = parts.path; *p != '\0';) {
        u8 c = NextPathKeyByte(&p);
        // The length counts key bytes, not raw path characters. Past the longest listed key no
        // table can match, so a long path costs no more.
        if (++length > m_longestKey)
            break;
        key = UrlKeyStep(table, key, c);
        LookupKey(length, key, result);
    }

    // A host that hit nothing is offered for reporting (once per engine).
    if (depth == 0 && result->Count() == 0)
        m_reporting->Offer(url);

    // Entries filed as "ignored_url" are exceptions that silence the rest.
    if (result->Count() > 0 && (*result)[0].category == kCategoryIgnoredUrl)
        result->SetCount(0);
    // True means that the URL had a host to look up, even if nothing was found or the hits were
    // silenced.
    return true;
}

bool UrlFilterEngine::FormatCategories(const char* url, char* buffer, u64 size) const {
    GrowArray<UrlKeyRecord> result;
    bool hostFound = Categorize(url, &result);
    // Nothing can be written, not even the terminator, but the lookup and its reporting have
    // already taken place.
    if (size == 0)
        return hostFound;
    u64 written = 0;
    i32 previous = -1;
    for (u64 i = 0; i < result.Count(); ++i) {
        const UrlKeyRecord& r = result[i];
        if (r.category != previous) {
            const char* name = m_categories[r.category].name;
            u64 n = std::strlen(name);
            // The 3 covers a comma, a line break and the terminator. A 5-letter name at the start
            // needs a size of at least 9; a name that does not fit ends the list, so none is cut
            // short.
            if (written + n + 3 >= size)
                break;
            if (i > 0) {
                buffer[written++] = ',';
                if (m_keepSources)
                    buffer[written++] = '\n';
            }
            std::memcpy(buffer + written, name, n);
            written += n;
            previous = r.category;
        }
        if (!m_keepSources)
            continue;
        UrlSourceLineRecord probe{r.key, r.category, 0, nullptr, 0};
        i64 at = m_sourceLines.BinarySearch(probe, CompareByCategoryAndKey<UrlSourceLineRecord, UrlSourceLineRecord>);
        // A category that came in only by implication may have no source line under this key.
        if (at < 0)
            continue;
        while (at > 0 && CompareByCategoryAndKey(m_sourceLines[at - 1], probe) == 0)
            --at;
        for (u64 j = static_cast<u64>(at);
             j < m_sourceLines.Count() && CompareByCategoryAndKey(m_sourceLines[j], probe) == 0; ++j) {
            const UrlSourceLineRecord& s = m_sourceLines[j];
            int n = std::snprintf(buffer + written, size - written, " Line %u File %s   ", s.line, s.source);
            // A return equal to the space left means the last character gave way to the
            // terminator: with 20 bytes left, 19 characters fit and 20 do not. The partial line is
            // cut off again, which keeps written below size.
            if (n < 0 || static_cast<u64>(n) >= size - written) {
                buffer[written] = '\0';
                break;
            }
            written += static_cast<u64>(n);
        }
    }
    buffer[written] = '\0';
    return hostFound;
}

// Appends the keys that CategorizeAt would look up for this URL itself, in the same order: host,
// tails, then path prefixes. Embedded web-cache URLs are not expanded, and maxLength limits the
// path keys alone.
bool ComputeUrlKeys(const char* url, u32 maxLength, GrowArray<UrlKeyLength>* keys) {
    UrlKeyParts parts;
    if (!SplitUrlForKeys(SkipUrlScheme(url), &parts))
        return false;
    const u64* table = GetCrc64Table();
    const char* h = parts.hostKey;
    keys->Append(UrlKeyLength{HashText(table, h, parts.hostKeyLength), static_cast<u16>(parts.hostKeyLength)});
    for (u32 i = 0; i < parts.hostKeyLength; ++i) {
        if (h[i] != '.')
            continue;
        u32 length = parts.hostKeyLength - i - 1;
        keys->Append(UrlKeyLength{HashText(table, h + i + 1, length), static_cast<u16>(length)});
    }
    u32 length = parts.hostKeyLength - parts.baseOffset;
    u64 key = HashText(table, h + parts.baseOffset, length);
    for (const char* p = parts.path; *p != '\0';) {
        u8 c = NextPathKeyByte(&p);
        // The record holds its length in 16 bits, so path keys stop at 65535 bytes whatever
        // maxLength allows.
        if (++length > maxLength || length > 0xFFFF)
            break;
        key = UrlKeyStep(table, key, c);
        keys->Append(UrlKeyLength{key, static_cast<u16>(length)});
    }
    return true;
}
