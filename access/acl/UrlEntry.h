#pragma once
// A URL entry: the criterion of the rule keyword "url" and the element of a
// URL list. It matches requests by protocol, user, host pattern ("*" any
// run), port and path prefix, all without regard to case.

#include "access/acl/PermissionNodes.h"

struct GatewayRequestInfo;

namespace FAccessControl {

class URL : public Criterion {
public:
    static constexpr i32 kAnyProtocol = 7;

    void Evaluate(AccessControlContext& context) override;
    bool NeedsDestination() const override { return true; }
    // True when the request matches (the request must be there). The path
    // prefix is compared with the normalised path and with the one whose
    // encoded separators are decoded, since servers read either: for an
    // entry that denies (allowing false) one of them must begin with it, so
    // a block holds whichever the server reads; for one that lets the
    // request through both must, so an allowed prefix is not left through
    // "%2F..".
    bool Matches(const GatewayRequestInfo& request, bool allowing) const;

    i32 protocol = kAnyProtocol;
    FString_G user;  // empty: any user
    FString_G host;  // pattern; empty: any host (zero-terminated)
    FString_G path;  // prefix; empty: any path
    u16 port = 0;    // 0: any port
    i32 value = 0;

private:
    // True when requestPath begins with path (case ignored).
    bool PathBegins(const FString& requestPath) const;
    // True when path begins with requestPath (case ignored): some path
    // that begins with requestPath is one this entry matches.
    bool PathWithin(const FString& requestPath) const;
};

// Compiles one entry text: one URL node, or two for a pattern that begins
// with "." (the domain, then "*" and the pattern as its next); *last is the
// last node made. With fault not null, a text that does not read as a URL
// (a protocol before "://" that is not one of the table, a port that is no
// port, a ":" in the host that starts none, as in "http:/host") gives null
// and the reason in *fault; without, such a text compiles as it stands.
// Throws FX_NoMem.
URL* CompileUrlEntry(const char* text, URL** last, const char** fault = nullptr);

}  // namespace FAccessControl
