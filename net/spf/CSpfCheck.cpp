/*
 * Evaluates an SPF policy as a work list of text terms. Init splits the sender and resets the
 * state; Evaluate then fetches or takes a record, has AddRecord put its terms into m_items and
 * works from the head of that list. Include and redirect terms never match themselves: they insert
 * the fetched record's terms ahead of the rest, and a "domain=" term behind an include's terms
 * switches m_domain back afterwards. The term evaluators share m_domain, m_errors and the one
 * macro buffer behind ExpandMacros, so an expansion has to be copied before the next one is made.
 */
#include "net/spf/CSpfCheck.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/text/Ipv4Text.h"
#include "net/dns/CDnsResolver.h"
#include "net/tcp/CSocketWait.h"

namespace {

constexpr u32 kMaxAddresses = 128;
// Bounds a record with its terminator. Evaluate's term buffer has the same size, so that a term
// taken from a record fits uncut.
constexpr u32 kRecordSize = 1024;

// Mechanism keywords in the order they are tried ("ALL" before "A").
enum Keyword { kAll, kInclude, kRedirect, kDomain, kA, kMx, kPtr, kIp4, kIp6, kExists, kNone };
// The order has to match Keyword, because FindKeyword returns the index and Evaluate uses the
// entry's length to find the argument. kNone has no entry.
const char* const kKeywords[] = {"ALL", "INCLUDE:", "REDIRECT=", "DOMAIN=", "A", "MX", "PTR", "IP4:", "IP6:", "EXISTS:"};

// Compares prefixes only; what follows the keyword is the argument. "a:mail.example.org" gives kA
// with ":mail.example.org", "a/24" gives kA with "/24". A word such as "abc" is kA too, and
// TermDomain then refuses its argument "bc".
Keyword FindKeyword(const char* text) {
    for (int k = kAll; k < kNone; k++)
        if (strncasecmp(text, kKeywords[k], strlen(kKeywords[k])) == 0) return Keyword(k);
    return kNone;
}

bool IsQualifier(char c) { return c == '+' || c == '-' || c == '~' || c == '?'; }

// A term without a qualifier arrives as 0 and takes the default, so "mx" counts as "+mx".
i32 QualifierValue(char c) {
    switch (c) {
    case '-': return kSpfFail;
    case '~': return kSpfSoftFail;
    case '?': return kSpfNeutral;
    default: return kSpfPass;
    }
}

// Cuts an over-long text so that the terminator still fits; size must be at least 1.
void CopyField(char* out, const char* text, u32 size) {
    size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = 0;
}

const char* FindNoCase(const char* text, const char* wanted) {
    size_t n = strlen(wanted);
    for (; *text; text++)
        if (strncasecmp(text, wanted, n) == 0) return text;
    return nullptr;
}

// True when name is domain or a sub-domain of it (any case).
bool InDomain(const char* name, const char* domain) {
    size_t n = strlen(name);
    size_t d = strlen(domain);
    // The character before the suffix must be a dot: for "example.org", "mail.example.org" has one
    // at index 16 - 11 - 1 = 4, while "badexample.org" has a "d" at index 2 and is refused.
    if (d == 0 || n < d || strcasecmp(name + n - d, domain) != 0) return false;
    return n == d || name[n - d - 1] == '.';
}

}  // namespace

const char* SpfResultName(i32 code) {
    static const char* const kNames[] = {"nospf",    "unknown",     "neutral",  "softfail",  "pass",
                                         "fail",     "neutral_all", "pass_all", "wl_domain", "error"};
    return code >= 0 && code < 9 ? kNames[code] : "error";
}

// Writes into text, so callers pass a copy of the argument and keep the term whole for their
// messages.
u32 ParseCidrMask(char* text) {
    char* slash = strchr(text, '/');
    if (slash == nullptr) return 0xFFFFFFFFu;
    *slash = 0;
    const char* p = slash + 1;
    if (*p < '0' || *p > '9') return 0xFFFFFFFFu;
    // The loop ends once the value exceeds 32, so a long run of digits cannot overflow: "999"
    // stops at 99.
    u32 length = 0;
    while (*p >= '0' && *p <= '9' && length <= 32) length = length * 10 + u32(*p++ - '0');
    if (length == 0) return 0;  // every address
    if (length >= 32) return 0xFFFFFFFFu;
    u32 host = 0xFFFFFFFFu << (32 - length);
    // Network order: the first octet in the lowest byte.
    return (host >> 24) | ((host >> 8) & 0xFF00u) | ((host << 8) & 0xFF0000u) | (host << 24);
}

CSpfCheck::CSpfCheck() {
    m_domain[0] = m_localPart[0] = m_clientHost[0] = m_sender[0] = m_macro[0] = 0;
}

void CSpfCheck::Trace(const char* format, ...) {
    if (!m_trace) return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
}

void CSpfCheck::Init(CDnsResolver* resolver, u32 clientAddress, const char* sender, const char* clientHost,
                     bool evaluateAll, bool trace) {
    m_resolver = resolver;
    m_clientAddress = clientAddress;
    m_evaluateAll = evaluateAll;
    m_trace = trace;
    m_errors.Clear();
    m_items.RemoveAll();
    m_visited.RemoveAll();
    if (sender == nullptr) sender = "";
    if (*sender == '<') sender++;
    const char* at = strchr(sender, '@');
    if (at == nullptr) {
        strcpy(m_localPart, "unknown");
        strcpy(m_domain, "unknown");
    } else {
        size_t localLength = size_t(at - sender);
        if (localLength > kFieldSize - 1) localLength = kFieldSize - 1;
        memcpy(m_localPart, sender, localLength);
        m_localPart[localLength] = 0;
        const char* domain = at + 1;
        size_t domainLength = strlen(domain);
        while (domainLength && domain[domainLength - 1] == '>') domainLength--;
        // A longer domain cannot be a DNS name: refused rather than cut to a
        // different name.
        if (domainLength > kFieldSize - 1) domainLength = 0;
        memcpy(m_domain, domain, domainLength);
        m_domain[domainLength] = 0;
    }
    // Two texts of up to 255 characters, the "@" and the terminator make 512, exactly the size of
    // m_sender.
    snprintf(m_sender, sizeof(m_sender), "%s@%s", m_localPart, m_domain);
    if (clientHost == nullptr || *clientHost == 0) clientHost = "unknown";
    CopyField(m_clientHost, clientHost, kFieldSize);
}

u32 CSpfCheck::AddRecord(const char* record, u32 kind, bool recursion, char includeQualifier) {
    const char* version = FindNoCase(record, "v=spf1");
    if (version == nullptr) return 0;
    // 6 is the length of "v=spf1"; anything before the version is ignored.
    size_t length = strlen(version + 6);
    char* rest = static_cast<char*>(malloc(length + 1));
    if (rest == nullptr) return 0;
    memcpy(rest, version + 6, length + 1);
    // Cuts the record behind its redirect term: "mx redirect=b.example -all" keeps "mx" and the
    // redirect, and the "-all" never reaches the list.
    if (char* redirect = const_cast<char*>(FindNoCase(rest, "REDIRECT="))) {
        char* end = redirect + strcspn(redirect, " \t");
        if (*end) {
            *end = 0;
            Trace("remove unused items from spf string (%s)", rest);
        }
    }
    TraceAdd(kind, recursion, rest);
    CMyStringListT terms;
    // Counts the tokens of the record, including those dropped below.
    u32 found = u32(terms.AddTokens(rest, " \t", " \t", true));
    free(rest);
    // "+" is the default, so the terms can be stored as they are.
    if (includeQualifier == '+') includeQualifier = 0;
    // Inserting before the old head keeps record order and puts the new terms ahead of all older
    // ones. EvalInclude relies on this: the "domain=" term it has just put at the head ends up
    // behind the terms added here.
    CMyStringListT::Node* before = m_items.head;
    for (CMyStringListT::Node* t = terms.head; t; t = t->next) {
        const char* text = t->Text();
        if (!KeepsTerm(text, kind, recursion)) continue;
        // The include's qualifier replaces the term's own.
        const char* bare = IsQualifier(text[0]) ? text + 1 : text;
        // "domain=" is the check's own bookkeeping term: never taken from a record.
        if (strncasecmp(bare, "DOMAIN=", 7) == 0) continue;
        if (includeQualifier) {
            // Inside an include the include's own qualifier decides.
            size_t n = strlen(bare);
            char* qualified = static_cast<char*>(malloc(n + 2));
            if (qualified == nullptr) continue;
            qualified[0] = includeQualifier;
            memcpy(qualified + 1, bare, n + 1);
            m_items.InsertBefore(before, qualified);
            free(qualified);
        } else {
            m_items.InsertBefore(before, text);
        }
    }
    return found;
}

bool CSpfCheck::KeepsTerm(const char* term, u32, bool recursion) const {
    return !recursion || (term[0] != '-' && term[0] != '~' && term[0] != '?');
}

void CSpfCheck::TraceAdd(u32 kind, bool recursion, const char* terms) {
    static const char* const kKinds[] = {"firstspf", "include", "redirect"};
    Trace("add(%s%s) spf %s", kKinds[kind < 3 ? kind : 0], recursion ? ",recursion" : "", terms);
}

bool CSpfCheck::CompareMasked(u32 candidate, u32 mask) {
    Trace(" cmp %u.%u.%u.%u = %u.%u.%u.%u mask %u.%u.%u.%u", m_clientAddress & 0xFF, (m_clientAddress >> 8) & 0xFF,
          (m_clientAddress >> 16) & 0xFF, m_clientAddress >> 24, candidate & 0xFF, (candidate >> 8) & 0xFF,
          (candidate >> 16) & 0xFF, candidate >> 24, mask & 0xFF, (mask >> 8) & 0xFF, (mask >> 16) & 0xFF, mask >> 24);
    return (candidate & mask) == (m_clientAddress & mask);
}

// The argument is normally the shared macro buffer, hence the copy into out. A lone ":" is
// refused.
bool CSpfCheck::TermDomain(const char* argument, char* out) {
    if (*argument == 0) {
        CopyField(out, m_domain, kFieldSize);
        return true;
    }
    if (argument[0] == ':' && argument[1]) {
        CopyField(out, argument + 1, kFieldSize);
        return true;
    }
    return false;
}

// Returns false in every case: the fetched terms are queued and decide for themselves when
// Evaluate reaches them.
bool CSpfCheck::EvalInclude(const char* term, const char* argument, char qualifier, bool redirect) {
    char domain[kFieldSize];
    CopyField(domain, ExpandMacros(argument), kFieldSize);
    // Ends loops, since the checked domain itself is in m_visited from the start. A domain named
    // twice also contributes its terms only once.
    for (CMyStringListT::Node* v = m_visited.head; v; v = v->next) {
        if (strcasecmp(v->Text(), domain) == 0) {
            Trace(" found already included/redirect mx %s", domain);
            return false;
        }
    }
    // Entered before the fetch, so a domain that fails is not asked again and still counts towards
    // kMaxDomains.
    m_visited.AddTail(domain);
    m_dnsCount++;
    char* record = static_cast<char*>(malloc(kRecordSize));
    if (record == nullptr) return false;
    i32 rc = m_resolver->GetSpfRecord(domain, record, kRecordSize);
    // Only 1 means that a record was found. After any other code m_domain and the list stay as
    // they are and the next term follows.
    if (rc != 1) {
        m_errors.AppendF("%s (%d)", term, rc);
    } else if (!redirect) {
        char pop[kFieldSize + 8];
        snprintf(pop, sizeof(pop), "domain=%s", m_domain);
        // The list grows at the front: first this term with the current domain, then the included
        // terms before it. When a.example includes b.example with "a mx", the head becomes "a",
        // "mx", "domain=a.example", so b.example is current for just its own terms. The text has
        // to be formed before m_domain changes.
        m_items.InsertBefore(m_items.head, pop);
        CopyField(m_domain, domain, kFieldSize);
        m_includeDepth++;
        AddRecord(record, 1, m_includeDepth > 0, qualifier);
    } else {
        // The target's terms speak for the target domain.
        CopyField(m_domain, domain, kFieldSize);
        // A redirect does not come back, so it adds no "domain=" term. Within an include the depth
        // is still above 0: the target's terms are filtered like the include's, and the include's
        // own "domain=" term later restores the outer domain.
        AddRecord(record, 2, m_includeDepth > 0, qualifier);
    }
    free(record);
    return false;
}

bool CSpfCheck::EvalA(const char* term, const char* argument, bool mx) {
    char text[kFieldSize];
    CopyField(text, argument, kFieldSize);
    // The prefix length is cut off before anything else, so "a/24" leaves an empty text, for which
    // TermDomain takes the current domain.
    u32 mask = ParseCidrMask(text);
    char domain[kFieldSize];
    if (!TermDomain(ExpandMacros(text), domain)) {
        Trace(mx ? " invalid a %s" : "invalid a %s", term);
        return false;
    }
    m_dnsCount++;
    bool matched = false;
    u32* addresses = static_cast<u32*>(malloc(kMaxAddresses * sizeof(u32)));
    if (addresses == nullptr) return false;
    if (!mx) {
        u32 literal = 0;
        if (ParseIpv4Address(domain, &literal) && CompareMasked(literal, mask)) matched = true;
        DnsQuery* query = nullptr;
        i32 rc = m_resolver->StartLookupA(domain, &query);
        if (rc >= 0) rc = m_resolver->GetAddresses(addresses, kMaxAddresses, query);
        if (rc < 0) m_errors.AppendF("%s (%d)", term, rc);
        // A failed lookup leaves rc negative, so nothing is compared and the term does not match.
        for (i32 i = 0; i < rc && !matched; i++) matched = CompareMasked(addresses[i], mask);
        free(addresses);
        return matched;
    }
    DnsQuery* query = nullptr;
    i32 rc = m_resolver->StartQuery(15, domain, &query);
    if (rc < 0) {
        m_errors.AppendF("mx:%s (%d)", domain, rc);
        free(addresses);
        return false;
    }
    DnsAnswer* answer = m_resolver->TakeAnswer(query);
    if (answer == nullptr) {
        m_errors.AppendF("mx:%s (%d)", domain, kDnsErrorNoAnswer);
        free(addresses);
        return false;
    }
    // Every exchange's A lookup is started before any is awaited, so that
    // they run in parallel.
    DnsQuery* lookups[32] = {};
    // The names point into the entries of answer, which must therefore stay allocated until the
    // last error message below is written.
    const char* names[32] = {};
    u32 started = 0;
    // Follows at most 32 exchanges. Only a lookup that has started uses up a slot, so skipped
    // entries leave no gaps.
    for (u32 i = 0; i < answer->count && started < 32; i++) {
        const DnsEntry& e = answer->Entries()[i];
        const char* name = static_cast<const char*>(e.data);
        if (e.type != 15 || name == nullptr || *name == 0) continue;
        if (m_resolver->StartLookupA(name, &lookups[started]) >= 0 && lookups[started]) names[started++] = name;
    }
    if (started == 0) m_errors.AppendF("mx:%s (%d)", domain, -i32(answer->code));
    // Goes on after a match so that each started query is handed to GetAddresses; only the
    // comparison is skipped.
    for (u32 i = 0; i < started; i++) {
        i32 n = m_resolver->GetAddresses(addresses, kMaxAddresses, lookups[i]);
        if (n < 0) m_errors.AppendF("mx:%s->a:%s (%d)", domain, names[i], n);
        for (i32 j = 0; j < n && !matched; j++) matched = CompareMasked(addresses[j], mask);
    }
    FreeDnsAnswer(answer);
    free(addresses);
    return matched;
}

// Whoever runs the reverse zone of an address chooses its name, so a name inside the domain is
// only a candidate. It counts once its own A lookup returns the client address.
bool CSpfCheck::EvalPtr(const char* term, const char* argument) {
    char domain[kFieldSize];
    if (!TermDomain(ExpandMacros(argument), domain)) {
        Trace(" invalid a %s", term);
        return false;
    }
    DnsQuery* query = nullptr;
    i32 rc = m_resolver->StartReverseQuery(m_clientAddress, &query);
    m_dnsCount++;
    // Zero is a failure here as well, whereas EvalA and EvalExists treat only negative codes so. A
    // query that exists nevertheless is waited for and freed.
    if (rc <= 0) {
        m_errors.AppendF("%s (%d)", term, rc);
        if (query) {
            DnsQuery* taken = m_resolver->WaitAnswer(query);
            CDnsResolver::FreeQuery(taken);
        }
        return false;
    }
    DnsAnswer* answer = m_resolver->TakeAnswer(query);
    if (answer == nullptr) {
        m_errors.AppendF("%s (%d)", term, kDnsErrorNoAnswer);
        return false;
    }
    bool matched = false;
    u32* addresses = static_cast<u32*>(malloc(kMaxAddresses * sizeof(u32)));
    for (u32 i = 0; addresses && i < answer->count && !matched; i++) {
        const DnsEntry& e = answer->Entries()[i];
        if (e.type != 12 || e.data == nullptr) continue;
        const char* name = static_cast<const char*>(e.data);
        Trace(" cmp %s = %s", name, domain);
        // Tested before the A lookup, so names outside the domain cost no further query.
        if (!InDomain(name, domain)) continue;
        DnsQuery* lookup = nullptr;
        i32 n = m_resolver->StartLookupA(name, &lookup);
        if (n >= 0) n = m_resolver->GetAddresses(addresses, kMaxAddresses, lookup);
        if (n < 0) m_errors.AppendF("%s (%d)", term, n);
        // Compared exactly: ptr takes no prefix length, and "ptr/24" has already been refused by
        // TermDomain.
        for (i32 j = 0; j < n && !matched; j++) matched = addresses[j] == m_clientAddress;
    }
    free(addresses);
    FreeDnsAnswer(answer);
    return matched;
}

bool CSpfCheck::EvalIp4(const char* argument) {
    char text[kFieldSize];
    CopyField(text, argument, kFieldSize);
    u32 mask = ParseCidrMask(text);
    u32 address = 0;
    if (!ParseIpv4Address(text, &address)) return false;
    return CompareMasked(address, mask);
}

bool CSpfCheck::EvalExists(const char* term, const char* argument) {
    char domain[kFieldSize];
    CopyField(domain, ExpandMacros(argument), kFieldSize);
    if (*domain == 0) {
        Trace(" invalid a %s", term);
        return false;
    }
    m_dnsCount++;
    DnsQuery* query = nullptr;
    u32 address = 0;
    i32 rc = m_resolver->StartQuery(1, domain, &query);
    if (rc >= 0) rc = m_resolver->GetAddresses(&address, 1, query);
    if (rc < 0) m_errors.AppendF("%s (%d)", term, rc);
    Trace(" exists %s = %s", domain, rc > 0 ? "yes" : "no");
    return rc > 0;
}

// In result, kSpfUnknown means that nothing has matched so far. It is returned when a limit, the
// stop event or an over-long argument ends the loop before a match; a list worked off without a
// match gives kSpfNeutralAll.
i32 CSpfCheck::Evaluate(HANDLE stopEvent, const char* record) {
    if (m_domain[0] == 0) return kSpfNoSpf;
    char* text = static_cast<char*>(malloc(kRecordSize));
    if (text == nullptr) return kSpfUnknown;
    if (record == nullptr) {
        i32 rc = m_resolver ? m_resolver->GetSpfRecord(m_domain, text, kRecordSize) : kDnsErrorNoServer;
        if (rc != 1 || *text == 0) {
            free(text);
            return kSpfNoSpf;
        }
    } else if (FindNoCase(record, "v=spf1")) {
        CopyField(text, record, kRecordSize);
    } else {
        // The prefix of 7, up to 1015 characters of terms and the terminator make 1023, which fits
        // kRecordSize.
        snprintf(text, kRecordSize, "v=spf1 %.1015s", record);
    }
    // Terms put in through AddRecord before this call do not take part.
    m_items.RemoveAll();
    m_visited.RemoveAll();
    m_visited.AddTail(m_domain);
    AddRecord(text, 0, false);
    free(text);
    i32 result = kSpfUnknown;
    i32 allResult = kSpfUnknown;
    m_includeDepth = 0;
    m_dnsCount = 0;
    u32 items = 0;
    char term[kRecordSize];
    while (m_items.head) {
        // The "domain=" terms count as items too, and the checked domain counts as visited. This
        // loop looks at the stop event only between terms.
        if (items >= kMaxItems || m_visited.count >= kMaxDomains || IsStopEventSet(stopEvent)) break;
        items++;
        CMyStringListT::Node* node = m_items.head;
        // body and argument point into this copy, which stays put while include terms rearrange
        // the list.
        CopyField(term, node->Text(), sizeof(term));
        Trace("item: %s", term);
        const char* body = term;
        char qualifier = 0;
        if (IsQualifier(*body)) qualifier = *body++;
        i32 value = QualifierValue(qualifier);
        Keyword keyword = FindKeyword(body);
        if (keyword == kNone) {
            Trace(" unknown item %s", term);
            m_items.RemoveAt(node);
            continue;
        }
        // Has to be worked out before keyword may become kNone below, as kKeywords has no entry
        // for that.
        const char* argument = body + strlen(kKeywords[keyword]);
        // A longer argument would not fit a field, so the check ends rather than go on with a cut
        // name.
        if (strlen(argument) > 255) break;
        bool matched = false;
        bool needsDns = keyword == kInclude || keyword == kRedirect || keyword == kA || keyword == kMx ||
                        keyword == kPtr || keyword == kExists;
        if (needsDns && m_resolver == nullptr) {
            m_errors.AppendF("%s (%d)", term, kDnsErrorNoServer);
            keyword = kNone;  // a term that needs the DNS cannot match without a resolver
        }
        switch (keyword) {
        case kAll: matched = true; break;
        case kInclude: matched = EvalInclude(term, argument, qualifier, false); break;
        case kRedirect: matched = EvalInclude(term, argument, qualifier, true); break;
        case kDomain:
            // Reached when an include's terms are used up: the including domain is current again
            // and the depth falls by one.
            CopyField(m_domain, argument, kFieldSize);
            if (m_includeDepth) m_includeDepth--;
            Trace(" pop domain %s", m_domain);
            break;
        case kA: matched = EvalA(term, argument, false); break;
        case kMx: matched = EvalA(term, argument, true); break;
        case kPtr: matched = EvalPtr(term, argument); break;
        case kIp4: matched = EvalIp4(argument); break;
        case kIp6: break;
        case kExists: matched = EvalExists(term, argument); break;
        case kNone: break;
        }
        // The first mechanism that matches decides.
        if (matched && result == kSpfUnknown) {
            result = value;
            if (keyword == kAll) allResult = value;
            Trace(" MATCH %s %s", ResultName(result), ResultName(value));
        }
        // Terms added by an include or redirect stand before this one.
        m_items.RemoveAt(node);
        // With m_evaluateAll the remaining terms still run and add to the trace, the errors and
        // the DNS count, but result keeps its first value.
        if (!m_evaluateAll && result != kSpfUnknown) break;
    }
    if (m_items.head == nullptr && result == kSpfUnknown) result = kSpfNeutralAll;
    // Equal only if "all" decided, or if both are still kSpfUnknown, which changes nothing. "+all"
    // becomes kSpfPassAll and "?all" kSpfNeutralAll, while "-all" and "~all" keep their plain
    // results.
    if (result == allResult) {
        if (result == kSpfNeutral) result = kSpfNeutralAll;
        if (result == kSpfPass) result = kSpfPassAll;
    }
    Trace("finished: items %d, dnscount %d, result %s", int(items), int(m_dnsCount), ResultName(result));
    m_items.RemoveAll();
    return result;
}
