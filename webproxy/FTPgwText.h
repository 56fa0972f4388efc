#pragma once
// The FTP proxy's text work that needs no connection: splitting a client's
// command line, formatting replies, the listing command template, the
// transfer path, log lines without passwords, and the address rules of the
// data connections and the upstream targets.
//
// Command lines come from clients on the network: untrusted input. The line
// reader caps them; nothing here allocates more than the line's length.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "net/socket/FSockAddr.h"

// command = the text before the first blank, lower-cased (ASCII); argument
// = the text after the first blank without leading blanks (empty when
// there is no blank). Both are replaced.
void FTPgwSplitCommand(const char* line, FString& command, FString& argument);

// The reply lines of code with text: text is split at LF (a CR before an LF
// is dropped); every piece but the last gets "%03u-", the last "%03u ", each
// line ends with CR LF. out is replaced; an empty text gives nothing.
void FTPgwFormatReply(u32 code, const char* text, FString& out);

// Moves the leading options ("-la -R") of a LIST or NLST argument out of
// argument and builds the command template for command ("list" or "nlst",
// as received, lower-cased): the command, the options as received, and a
// last "%s" that the upstream client replaces with the path.
void FTPgwListingTemplate(const FString& command, FString& argument, FString& commandTemplate);

// The server path of a transfer. An argument that begins with '/' is the
// path itself; false when it holds "/../". Otherwise workingDirectory with
// argument appended (a '/' put between them when workingDirectory is empty
// or does not end with '/').
bool FTPgwBuildPath(const FString& workingDirectory, const FString& argument, FString& path);

// Many servers read a name that begins with "~" alone or "~/" as a name in
// the login's home directory: true with that reading (home followed by the
// rest of argument) in path; false for any other argument.
bool FTPgwHomeReading(const FString& home, const FString& argument, FString& path);

// line as it may appear in a log: control bytes escaped; the argument of
// PASS becomes "****" and so does a password inside a USER argument
// ("user:password@host"). out is replaced.
void FTPgwLogSafeLine(const char* line, FString& out);

// True for destinations that the proxy reaches only when a rule names them:
// loopback, private (RFC 1918, IPv6 unique local), link-local, "this
// network" and unspecified addresses, IPv4-mapped IPv6 forms included, and
// every address of the gateway itself.
bool FTPgwIsInternalAddress(const FSockAddr& address);

// The no-bounce rule of PORT: the address must be the client's own (IPv4,
// host order) and the port at least 1024.
bool FTPgwPortAllowed(const FSockAddr& client, u32 ipv4, u16 port);

// Commands that are not relayed to the server: those that change the login
// of a pooled control connection (USER, PASS, ACCT, REIN) and those that
// open data connections the proxy does not steer (EPRT, EPSV, LPRT, LPSV,
// APPE, STOU, MLSD), which would let the server connect anywhere (bounce)
// or hang on a data connection nobody opens; and names with characters
// other than letters and digits ("size\tname"). command is lower-case.
bool FTPgwRelayRefused(const FString& command);
