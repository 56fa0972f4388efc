#pragma once
// Configuration of the header heuristics: the freemail providers, the one
// freemail domain whose mails must have passed its own relays, and the two
// sender domains that SPF must pass for.

// Complete freemail domain, and the provider prefixes that take a
// top-level part ("de", "co.uk") after them.
constexpr const char* kFreemailDomain = "gmail.com";
constexpr const char* kFreemailPrefixes[] = {"yahoo.", "hotmail.", "live.", "gmx.", "aol."};

// Check 9: mail claiming this domain must have passed one of its relays.
constexpr const char* kRelayCheckedFreemail = "gmail.com";

// Sender check 1: mail from these domains must pass SPF.
constexpr const char* kSpfGuardedDomains[] = {"vigilox.com", "paypal.com"};
