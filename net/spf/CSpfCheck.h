#pragma once
// CSpfCheck: decides whether a client address may send mail for the domain
// of an envelope sender, from the domain's "v=spf1" TXT record. It expands
// macros, follows include and redirect terms, evaluates the mechanisms a,
// mx, ptr, ip4, exists and all, and returns one of the result codes below.
// The first mechanism that matches decides. DNS failures never abort a
// check: the term does not match and the failure joins the error text.
//
// Records and names come from the DNS and the sender from the mail client:
// untrusted. Every copy into a fixed field is bounded; at most 102 terms
// and 12 domains are evaluated per check. Addresses are u32 in network
// byte order. One check and its resolver belong to one thread.

#include "core/containers/CMyStringListT.h"
#include "core/winport/WinTypes.h"
#include "net/spf/CBoundedText.h"

class CDnsResolver;

enum SpfResult : i32 {
    kSpfNoSpf = 0,
    kSpfUnknown = 1,
    kSpfNeutral = 2,
    kSpfSoftFail = 3,
    kSpfPass = 4,
    kSpfFail = 5,
    kSpfNeutralAll = 6,
    kSpfPassAll = 7,
    kSpfWhitelistedDomain = 8,
    kSpfError = 9,
};

// "nospf", "unknown", "neutral", "softfail", "pass", "fail", "neutral_all",
// "pass_all", "wl_domain", and "error" for 9 and above (or below 0).
const char* SpfResultName(i32 code);

// Cuts text at its first "/" and returns the mask (network order) of the
// prefix length behind it: 0 gives 0.0.0.0 (every address), 1..31 the usual
// mask, 32, more or no number 255.255.255.255. Without "/":
// 255.255.255.255, text unchanged.
u32 ParseCidrMask(char* text);

class CSpfCheck {
public:
    static constexpr u32 kMaxItems = 102;
    static constexpr u32 kMaxDomains = 12;
    static constexpr u32 kFieldSize = 256;

    CSpfCheck();
    virtual ~CSpfCheck() = default;
    CSpfCheck(const CSpfCheck&) = delete;
    CSpfCheck& operator=(const CSpfCheck&) = delete;

    // Stores resolver, client address and flags, empties the error text and
    // the terms. One leading "<" of sender is skipped; the text before "@"
    // is the local part, the text after it (trailing ">" removed) the
    // domain; without "@" both are "unknown". A domain of more than 255
    // characters is refused (the check gives "nospf"); the local part and the
    // host name are cut to 255. A null or empty host name is "unknown".
    void Init(CDnsResolver* resolver, u32 clientAddress, const char* sender, const char* clientHost, bool evaluateAll,
              bool trace);
    // Runs the check. stopEvent null or all-ones: none. record null: the
    // domain's record is fetched; a text with "v=spf1" (any case) is the
    // record, any other text a bare list of terms.
    i32 Evaluate(HANDLE stopEvent, const char* record);
    // Puts the terms of record at the head of the term list, in record
    // order. kind 0 first record, 1 include, 2 redirect. Inside an include
    // (recursion) terms qualified "-", "~" or "?" are dropped and the others
    // take includeQualifier. Terms after a redirect term are cut off.
    // Returns the number of terms found; 0 without "v=spf1".
    u32 AddRecord(const char* record, u32 kind, bool recursion, char includeQualifier = 0);
    // Expands the macros of text into the check's macro buffer (cut to 255
    // characters) and returns it.
    const char* ExpandMacros(const char* text);

    CBoundedText& Errors() { return m_errors; }
    const char* GetDomain() const { return m_domain; }
    const char* GetLocalPart() const { return m_localPart; }
    const char* GetSender() const { return m_sender; }
    u32 GetDnsCount() const { return m_dnsCount; }
    CMyStringListT& Items() { return m_items; }

protected:
    // Whether AddRecord keeps term (qualifier included) of a record of kind
    // (0 first, 1 include, 2 redirect); recursion: the record is evaluated
    // inside an include. Here every record inside an include loses its
    // terms qualified "-", "~" or "?".
    virtual bool KeepsTerm(const char* term, u32 kind, bool recursion) const;
    // The trace line of AddRecord for the terms of a record of kind.
    virtual void TraceAdd(u32 kind, bool recursion, const char* terms);
    // The result texts of the trace.
    virtual const char* ResultName(i32 code) const { return SpfResultName(code); }
    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    // Evaluate one term each; true on a match.
    bool EvalAll();
    bool EvalInclude(const char* term, const char* argument, char qualifier, bool redirect);
    bool EvalA(const char* term, const char* argument, bool mx);
    bool EvalPtr(const char* term, const char* argument);
    bool EvalIp4(const char* argument);
    bool EvalExists(const char* term, const char* argument);
    bool CompareMasked(u32 candidate, u32 mask);
    // Domain of an a, mx or ptr term: the current domain for an empty
    // argument, else the text after ":". False when neither.
    bool TermDomain(const char* argument, char* out);

    char m_domain[kFieldSize];
    char m_localPart[kFieldSize];
    char m_clientHost[kFieldSize];
    char m_sender[2 * kFieldSize];
    CMyStringListT m_items;
    CMyStringListT m_visited;
    CDnsResolver* m_resolver = nullptr;
    u32 m_clientAddress = 0;
    bool m_evaluateAll = false;
    bool m_trace = false;
    u32 m_includeDepth = 0;
    u32 m_dnsCount = 0;
    CBoundedText m_errors;
    char m_macro[1024];
};
