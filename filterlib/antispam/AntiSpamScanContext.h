#pragma once
// One scan of the antispam engine, from AntiSpam_StartScan until a result
// function or AntiSpam_Cancel frees it: the engine it holds, its copy of
// the request, the parsed mail while the stages run, what the mail reader
// found, the hits and the nested scan of an attached message.

#include "filterlib/antispam/AntiSpamApi.h"
#include "filterlib/antispam/AntiSpamDigests.h"
#include "filterlib/antispam/AntiSpamEngine.h"
#include "codecs/regex/RegexSearch.h"
#include "filterlib/antispam/AntiSpamHits.h"
#include "filterlib/antispam/AntiSpamRelays.h"

class CDnsResolver;
class CMimeMail;
class CMimePartFile;

// Status numbers a scan writes into the caller's status word.
enum AntiSpamStatus : i32 {
    kStatusStarted = 1000,
    kStatusPartTyped = 1001,
    kStatusPartData = 1002,
    kStatusReading = 1020,
    kStatusRelays = 1030,
    kStatusUrlLists = 1035,
    kStatusDigestLists = 1040,
    kStatusLocalLists = 1045,
    kStatusExpressions = 1050,
    kStatusUrlCategories = 1055,
    kStatusHeuristics = 1060,
    kStatusStatistics = 1070,
    kStatusMailReleased = 1090,
    kStatusFinished = 1100,
    kStatusDnsAnswers = 1110,
    kStatusMetaRules = 1130,
    kStatusReport = 1140,
};

// A mail address as the reader keeps it; texts lower-cased.
struct ScanAddress {
    char address[256];
    char localPart[256];
    char domain[256];
    bool valid;
};

// A URL found in the mail.
struct ScanUrl {
    char* text;
    u32 address;  // network byte order, 0 when unknown
};
struct ScanUrlTraits {
    static void Release(ScanUrl& url);
    static void Construct(ScanUrl* url) { *url = ScanUrl{}; }
};

// Longest body text kept for the checks.
constexpr u32 kMaxBodyText = 32764;

struct AntiSpamScanContext {
    // Takes a reference and a user count of the engine; copies the request.
    AntiSpamScanContext(AntiSpamEngine* engine, const AntiSpamScanRequest* request, u32 depth);
    ~AntiSpamScanContext();
    AntiSpamScanContext(const AntiSpamScanContext&) = delete;
    AntiSpamScanContext& operator=(const AntiSpamScanContext&) = delete;

    void SetStatus(i32 value) { *status = value; }
    bool FullTexts() const { return request.detailLevel == 2; }
    bool Skips(u32 flag) const { return (request.flags & flag) != 0; }

    AntiSpamEngine* engine;
    AntiSpamScanRequest request{};
    i32 ownStatus = 0;
    i32* status;
    u32 depth;

    // The scan's resolver: the request's servers and time-outs.
    CDnsResolver* resolver = nullptr;

    CMimeMail* mail = nullptr;  // only while the stages run
    u32 parseFlags = 0;

    // Filled by the mail reader.
    ScanAddress envelopeSender{};
    ScanAddress envelopeRecipient{};
    char clientAddressText[64] = "";
    u32 clientAddress = 0;      // network byte order
    char clientName[256] = "";
    u32 spfResult = 0;
    char* subject = nullptr;
    char* to = nullptr;
    char* from = nullptr;
    u32 subjectLength = 0;
    u32 toLength = 0;
    u32 fromLength = 0;
    ScanAddress toAddress{};
    ScanAddress fromAddress{};
    char fromName[256] = "";
    ScanAddress replyTo{};
    char* messageId = nullptr;
    CMimePartFile* htmlPart = nullptr;
    CMimePartFile* textPart = nullptr;
    CMimePartFile* bodyPart = nullptr;
    char* bodyText = nullptr;
    u32 bodyLength = 0;
    char* renderedText = nullptr;
    u32 renderedLength = 0;
    u64 dateTime = 0;           // FILETIME units, 0 when absent
    u64 receivedTime = 0;
    bool exchangeServer = false;
    bool httpReceived = false;
    bool hasMailer = false;
    bool outlookExpress = false;
    bool officeOutlook = false;
    u64 mailerVersion = 0;
    u64 mimeOleVersion = 0;
    GrowArray<char*, OwnedTextTraits> heloNames;
    GrowArray<ScanUrl, ScanUrlTraits> urls;
    GrowArray<char*, OwnedTextTraits> urlDomains;
    u32 droppedHeaderLines = 0;

    // Filled by the relay analysis and the DNS lists.
    u32 firstHop = 0;  // network byte order, 0 when none
    GrowArray<u32> relayAddresses;
    GrowArray<DnsListQuery, DnsListQueryTraits> dnsQueries;

    MessageDigest digests[kDigestSlots]{};

    ScanHits hits;
    AntiSpamScanContext* nested = nullptr;

    // Matching registers of the scan's own expression searches.
    RegexScratch regexScratch{};
    RegexRegisters regexRegisters{};
};

// Deletes the parsed mail and forgets the parts that lived in it.
void ReleaseMail(AntiSpamScanContext* ctx);

// Runs every stage of a scan on the mail of the request; returns the
// finished context (never null).
AntiSpamScanContext* RunScan(AntiSpamEngine* engine, const AntiSpamScanRequest* request, u32 depth);

// Finishes a scan (nested result, meta rules) and writes the report of the
// request's detail level (html: the HTML form). Returns the total points.
i32 FinishScan(AntiSpamScanContext* context, char* buffer, u32 length, bool html);
