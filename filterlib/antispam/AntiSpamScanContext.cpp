/*
 * Sets up and tears down what one scan owns. The constructor takes an engine reference and a scan
 * count, copies the request and configures a resolver; the destructor gives all of it back, the
 * engine last. ReleaseMail is separate because the parsed mail goes as soon as the stages end,
 * long before the context does.
 */
#include "filterlib/antispam/AntiSpamScanContext.h"

#include <cstdlib>

#include <new>

#include "codecs/mime/CMimeMail.h"
#include "net/dns/CDnsResolver.h"
#include "filterlib/frame/LibraryFrame.h"

void ScanUrlTraits::Release(ScanUrl& url) {
    std::free(url.text);
    url = ScanUrl{};
}

AntiSpamScanContext::AntiSpamScanContext(AntiSpamEngine* scanEngine, const AntiSpamScanRequest* scanRequest,
                                         u32 scanDepth)
    : engine(scanEngine), depth(scanDepth) {
    engine->AddRef();
    engine->EnterScan();
    CopySizeFirst(&request, sizeof request, scanRequest);
    // The copy is a full structure whatever size the caller passed, so the nested scan can hand it
    // on as its own request.
    request.size = sizeof request;
    status = request.status != nullptr ? request.status : &ownStatus;
    // Time-outs: half the request's and the whole of it (1000 and 2000 ms
    // when it gives less than 2).
    resolver = new (std::nothrow) CDnsResolver();
    if (resolver != nullptr) {
        u32 timeout = request.dnsTimeoutMs < 2 ? 2000 : request.dnsTimeoutMs;
        resolver->Configure(1, nullptr, request.dns1, request.dns2 != 0 ? request.dns2 : request.dns1, nullptr, 1, 2);
        resolver->SetTimeouts(timeout / 2, timeout);
        if (engine->DnsCache() != nullptr)
            resolver->SetCache(engine->DnsCache());
    }
}

AntiSpamScanContext::~AntiSpamScanContext() {
    // Still set when the scan is cancelled; FinishScan clears it after merging.
    delete nested;
    ReleaseMail(this);
    std::free(subject);
    std::free(to);
    std::free(from);
    std::free(messageId);
    std::free(bodyText);
    std::free(renderedText);
    heloNames.Reset(0, 1);
    urls.Reset(0, 1);
    urlDomains.Reset(0, 1);
    RegexScratchFree(&regexScratch);
    std::free(regexRegisters.start);
    std::free(regexRegisters.end);
    dnsQueries.Reset(0, 1);
    // The resolver may hold the engine's DNS cache, so it goes before the engine reference.
    delete resolver;
    engine->LeaveScan();
    engine->Release();
}

void ReleaseMail(AntiSpamScanContext* ctx) {
    delete ctx->mail;
    // RunScan and the destructor both come here; the null makes the second delete harmless.
    ctx->mail = nullptr;
    // The part pointers lived in the mail.
    ctx->htmlPart = nullptr;
    ctx->textPart = nullptr;
    ctx->bodyPart = nullptr;
}
