#pragma once
// Collects the URL hosts of a mail's body texts for the scan: "http" and
// "https" links (also those of a PDF or RTF attachment when the mail has no
// text part), HREF attributes, bare host names and an address spelt with
// " . " in a short text; logs a line for every leaf part. Hosts are lower-cased and cut to a known
// top-level domain; at most a few more than 32 distinct hosts are kept.
//
// Reads mail bodies: untrusted input. Host names are capped at 191
// characters; nothing is allocated per byte.

struct AntiSpamScanContext;

// Fills ctx->urls (sorted by text) and ctx->urlDomains (sorted, distinct
// registered domains) from the body texts the mail reader took.
void CollectUrls(AntiSpamScanContext* ctx);
