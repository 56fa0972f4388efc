#pragma once
// Small text helpers of everything that speaks HTTP: the version parser,
// query parameters, and the splitters of "user:password@host:port" and of
// mail-proxy logins "name#server:port". Their input comes from clients on
// the network: untrusted.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// The version of an HTTP-version text, as major * 256 + minor. The text
// must begin with "http/" (callers lower-case it first). Throws
// HTTPexception "Not a HTTP-Version-String", "To many characters in
// HTTP-Version-String" (anything after the minor number) or "HTTP-Version
// not supported" (anything but 1.0 and 1.1).
u32 ParseHttpVersion(const FString& text);

// One entry of a query-parameter table; a table ends with a null name.
struct QueryParam {
    const char* name;
    FString* value;
};
// Splits text at "&"; a pair "name=value" whose name equals (whole length,
// any case) a table name assigns the URL-decoded value to that entry. Pairs
// without "=" are ignored. The search for a name starts after the entry
// matched last and wraps around once, so parameters in table order cost one
// comparison each.
void ParseQueryParams(QueryParam* table, const char* text, u32 length);
// ParseQueryParams on the text after the first "?" of url, when there is one.
void ParseUrlQueryParams(QueryParam* table, const FString& url);

// Consumes source "[user[:password]@]host[:port]": the user part is what
// stands before the LAST "@" (so a password may hold "@"); in the rest a
// ":" followed by a digit starts the decimal port (behind the "]" of a
// bracketed IPv6 literal). Outputs are emptied and
// port set to 0 first. False when a port is written but is no port: 0,
// above 65535, or digits followed by anything else (port then 0); true
// when the port is valid or absent (port 0).
bool SplitUserInfoHostPort(FString& source, FString& user, FString& password, FString& host, u16& port);
// Consumes source "name[#server[:port]]": without "#" everything is the
// name; else the name is what stands before the last "#", and in the rest
// a ":" followed by a digit separates server and port.
void SplitUserHashServer(FString& source, FString& name, FString& server, u16& port);

// Writes the digits of value in base 2..36 (a-z above 9) at pos and ends the
// string after them (pos <= length).
void SetNumberAt(FString& text, u64 value, u32 base, u32 pos);

// The path of a URL as rules compare it (RFC 3986 6.2.2): percent-encoded
// unreserved characters decoded, empty segments ("//") and "." and ".."
// segments resolved. The query (from the first "?") is kept as it is.
// With separators, "%2F" and "%5C" are decoded as well and every "\\" read
// as "/" and the ";" parameters of each segment dropped before the segments
// are resolved: the path as servers that decode them see it
// ("/x/..%2fblock" and "/x/..;/block" are "/block" there).
void NormalizeUrlPath(const FString& path, FString& out, bool separators = false);
// A host as rules compare it and as the resolver reads it: lower-case,
// without trailing dots; an IPv4 address in any form inet_aton reads
// ("0x0a4d0002", "172818434", "012.0115.0.02", "10.77.2") becomes its
// dotted quad; a bracketed IPv6 literal becomes its canonical text in
// brackets, or the dotted quad when it carries an IPv4 address
// ("[::ffff:10.77.0.2]"); a zone id ("%25eth0") is dropped: it would name
// one of the gateway's own interfaces. False (host unchanged) when the
// host cannot be read so: brackets around anything but an IPv6 literal
// ("[10.77.0.2]", "[blocked.example]") or stray brackets.
bool NormalizeUrlHost(FString& host);
