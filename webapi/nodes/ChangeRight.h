#pragma once
// The right to change anything through the web API. An account without the
// write right may read; every change it asks for is refused, also one of
// its own session's copy of the configuration, with the answer its commit
// gets.

namespace WebApi {

// Throws ConfigurationNotApplied with reason as its parameter: the answer
// of every change or commit that is not made.
[[noreturn]] void RefuseChange(const char* reason);

// RefuseChange naming the account as one with read rights only.
[[noreturn]] void RefuseReadOnlyAccount(const char* account);

// Refuses (as above) when the account of the request being served has no
// write right; outside a session nothing is refused.
void RequireChangeRight();

}  // namespace WebApi
