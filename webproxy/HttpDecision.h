#pragma once
// The steps of the HTTP gateway's request decision (HTTPgw::Decide), one
// file per job: parsing the request (HttpDecisionParse.cpp), the client's
// credentials (HttpDecisionCredentials.cpp), the block checks
// (HttpDecisionBlocks.cpp), the outcome and its pages
// (HttpDecisionOutcome.cpp, HttpDecisionPages.cpp).
//
// Everything here works on the request of one session and runs on the
// session's thread.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class HTTPgw;
class HTTPresponse;

namespace HttpDecision {

// Client quirk and done-mark bits of HTTPgw::clientQuirks / doneMarks.
constexpr u32 kQuirkProxyConnection = 1;  // the client sent Proxy-Connection
constexpr u32 kQuirkSafari = 2;           // the User-Agent contains "Safari"
constexpr u32 kQuirkRangeClient = 4;      // a client known to misread ranges

// Parses the request line and the header block into gateway.request and the
// access-log record (method, protocol, user, password, host, path, port).
// Throws HTTPexception with the texts of the request-line errors. Returns
// false when the request has been answered already and the connection ends
// (no destination for an origin-form request).
bool ParseRequest(HTTPgw& gateway, char* requestLine);

// Applies the rules for known client behaviour: Proxy-Connection, the close
// flag, the trusted front end's forwarding headers, "ftp_" hosts, default
// ports, the Safari mark.
void ApplyClientBehaviour(HTTPgw& gateway);

// Resets the access-control context for the request and gives it the
// client's credentials. Returns a page (the 407 challenge of expired cached
// credentials) that ends the decision at once, or null.
HTTPresponse* CollectCredentials(HTTPgw& gateway);

// After the evaluation: remembers accepted credentials of a Safari client.
void RememberCredentials(HTTPgw& gateway);

// Writes the block to the access-log record and the front-end refusal text:
// reason text (may be null), report state, deny detail and refusal reason.
void RecordBlock(HTTPgw& gateway, const char* text, const char* state, const char* detail, const char* reason);

}  // namespace HttpDecision
