#pragma once
// The caller-owned records of one virus scan: the settings, the result, the
// request handed to the engine and the job that ties them together. A
// download session or a mail scan embeds a ScanJob; the scanner never keeps
// a pointer to it after the scan's completion event is set.

#include "core/strings/FString.h"
#include "core/sync/FEvent.h"
#include "core/winport/WinTypes.h"
#include "net/socket/FSockAddr.h"
#include "platform/zorvekq7/Q8Api.h"

// Bits of ScanSettings::flags.
constexpr u32 kScanFromDownload = 0x1;       // set by the download pipeline
constexpr u32 kScanRecAbortFileBad = 0x2;    // "recabortfilebad"
constexpr u32 kScanEncryptedBad = 0x4;       // encrypted archives count as infected
constexpr u32 kScanExecutableBad = 0x8;      // executables count as infected
constexpr u32 kScanWantEncryptedRule = 0x10;
constexpr u32 kScanWantExecutableRule = 0x20;

struct ScanContext;

struct ScanSettings {
    u32 flags = 0;
    ScanContext* nested = nullptr;  // the scan under way; the scanner's own
    FString_G scanDirectory;        // the engine's work directory ("<tmp>scan/")
};

// What one scan found. The verdict keeps "not scanned" apart from clean and
// infected: a scan that could not run or did not cover the whole object is
// never reported as clean.
enum class ScanVerdict : u32 {
    Clean = 0,
    Infected = 1,
    NotScanned = 2,
};

// Result flags.
constexpr u32 kScanResultInfected = 0x1;
// Not scanned whole, and the caller's settings count that as bad (a mail
// part with "recabortfilebad").
constexpr u32 kScanResultUnscannedBad = 0x2;
constexpr u32 kScanResultRemoved = 0x20;

// The engine's reason for an archive it could not open for its encryption:
// such content counts as bad by "encryptedfilebad", any other content not
// scanned whole by "recabortfilebad".
constexpr char kEngineReasonEncrypted[] = "encrypted archive";

struct ScanResult {
    FString_G name;       // detection name; empty when clean
    FString_G innerPath;  // nested objects of the detection, joined by "==>"
    FString_G path;       // AppendInnerPath appends "==>" and the inner path
    u32 flags = 0;
    u32 signatureId = 0;
    u64 engineValue = 0;
    ScanVerdict verdict = ScanVerdict::Clean;
    // Why the object was not scanned: the engine's code (kQ8ReadError when
    // the file could not be opened, kQ8NotScanned when a limit was reached,
    // ...); 0 otherwise.
    u32 engineCode = 0;

    bool IsInfected() const { return (flags & kScanResultInfected) != 0; }
    // Appends "==>" and the inner path to path when there is one.
    void AppendInnerPath();
    // Back to a clean, empty result.
    void Clear();
};

// The record handed to a scan thread: the three engine blocks, the
// engine's result code and the caller's completion event.
struct ScanRequest {
    Q8ObjectBlock object{};
    Q8Options options{};
    Q8ResultBlock result{};
    u32 code = 0;
    FEvent* completion = nullptr;
    // Monotonic microseconds (GetTickUs) when the request was posted, when
    // a thread began to run it and when the engine had finished; 0 when
    // that step did not happen. The step times of the debug logs read them.
    u64 postedUs = 0;
    u64 startedUs = 0;
    u64 endedUs = 0;
};

// The session that caused a scan: its client and the name of its listening
// service (such as "http_8080") for the finding's log line, alert and
// record.
class ScanRequestContext {
public:
    virtual ~ScanRequestContext() = default;
    // The client's address and port; null when unknown.
    virtual const FSockAddr* GetScanClientAddress() const = 0;
    // The session's connection name; "" when unknown.
    virtual const char* GetScanSessionName() const = 0;
};

struct ScanJob {
    ScanRequestContext* requestContext = nullptr;
    FString_G extraText;     // appended to a finding's log line and alert
    FString_G resourceName;  // the URL or file name being scanned
    FSockAddr destination;   // the server of the transfer
    ScanSettings* settings = nullptr;
    // By operation: the file path (const char*), the memory buffer, or the
    // input stream (CMyStream*).
    const void* data = nullptr;
    // Bytes of the memory buffer; 0 for a file.
    u32 length = 0;
    ScanResult result;
    ScanRequest request;
    // The completion event used when the caller put none into the request,
    // and the settings used when the caller gave none.
    FEvent ownCompletion{1};
    ScanSettings ownSettings;

    ScanSettings* Settings() { return settings != nullptr ? settings : &ownSettings; }

    // The request's completion event, the job's own when the caller set
    // none.
    FEvent* Completion() {
        if (request.completion == nullptr) request.completion = &ownCompletion;
        return request.completion;
    }
};
