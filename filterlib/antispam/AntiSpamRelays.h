#pragma once
// Where a mail came from and where its links point: the relay analysis
// that drops the headers of trusted relays, the first hop and the relay
// addresses, the DNS lists of section 6 (queries started during the scan,
// answers evaluated with the result), the local address and domain lists
// with the geolocation log, and the URL categories of the URL filter.

#include "core/winport/WinTypes.h"

struct AntiSpamScanContext;
struct DnsQuery;
struct DnsZone;

// A started DNS-list query; text and query are owned.
struct DnsListQuery {
    char* text;
    u32 value;
    const DnsZone* zone;
    DnsQuery* query;
};
struct DnsListQueryTraits {
    static void Release(DnsListQuery& q);
    static void Construct(DnsListQuery* q);
};

// Before the stages, depth 0: drops the header lines above the last trusted
// Received header.
void RunRelayAnalysis(AntiSpamScanContext* ctx);
// Called by the mail reader when the relay analysis dropped lines: client
// address, name and SPF result from the first header left.
void RebuildClientData(AntiSpamScanContext* ctx);
// Stage 1030.
void FindRelayAddresses(AntiSpamScanContext* ctx);
// Starts the queries of every zone of one kind (1 to 5).
void StartDnsLists(AntiSpamScanContext* ctx, u32 kind);
// Stage 1045: manual blacklist, blacklisted addresses, geolocation log and
// blacklisted URL domains.
void CheckLocalLists(AntiSpamScanContext* ctx);
// Stage 1055.
void CheckUrlCategories(AntiSpamScanContext* ctx);
// Stage 1110: waits for every query and hits the answer records matched.
void EvaluateDnsAnswers(AntiSpamScanContext* ctx);

// True for 10/8, 172.16/12, 192.168/16 and 127/8 (network byte order).
bool IsPrivateAddress(u32 address);
