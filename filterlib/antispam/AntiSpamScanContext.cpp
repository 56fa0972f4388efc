#include "filterlib/antispam/AntiSpamScanContext.h"

#include <cstdlib>

#include "codecs/mime/CMimeMail.h"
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
    request.size = sizeof request;
    status = request.status != nullptr ? request.status : &ownStatus;
}

AntiSpamScanContext::~AntiSpamScanContext() {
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
    engine->LeaveScan();
    engine->Release();
}

void ReleaseMail(AntiSpamScanContext* ctx) {
    delete ctx->mail;
    ctx->mail = nullptr;
    // The part pointers lived in the mail.
    ctx->htmlPart = nullptr;
    ctx->textPart = nullptr;
    ctx->bodyPart = nullptr;
}
