#pragma once
// ResponseBodyScan: what the forwarding stage asks of the content scanner
// for each response body before the body reaches the client. Until a
// scanner binds itself, bodies pass through unscanned (PassBodiesUnscanned).

#include "core/winport/WinTypes.h"

class HTTPgw;

enum class BodyScanVerdict : i32 {
    kPass = 0,   // relay the body as it is
    kBlock = 1,  // do not relay it; the gateway answers with its block page
};

class ResponseBodyScan {
public:
    virtual ~ResponseBodyScan() = default;
    // The verdict on the whole body [data, data + length) of the current
    // response of gateway.
    virtual BodyScanVerdict ScanBody(HTTPgw& gateway, const u8* data, u64 length) = 0;
};

// Lets every body through without looking at it.
class PassBodiesUnscanned final : public ResponseBodyScan {
public:
    BodyScanVerdict ScanBody(HTTPgw&, const u8*, u64) override { return BodyScanVerdict::kPass; }
};

// The scan in force: the bound one, else a PassBodiesUnscanned.
ResponseBodyScan& CurrentResponseBodyScan();
// Binds scan (not owned; it must live until the process ends or another is
// bound); null unbinds it. Called once at start-up by the scanner.
void BindResponseBodyScan(ResponseBodyScan* scan);
