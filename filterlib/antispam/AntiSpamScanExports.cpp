// The exported scan functions: start a scan, finish it with a text or HTML
// report, or cancel it.

#include "filterlib/antispam/AntiSpamApi.h"
#include "filterlib/antispam/AntiSpamHandle.h"
#include "filterlib/antispam/AntiSpamScanContext.h"

extern "C" {

__attribute__((visibility("default"))) void* AntiSpam_StartScan(void* handle, const AntiSpamScanRequest* request) {
    AntiSpamCell* cell = AntiSpamCellOf(handle);
    if (cell == nullptr || request == nullptr)
        return nullptr;
    // The context takes its own reference; the borrowed one is given back.
    AntiSpamEngine* engine = cell->Borrow();
    if (engine == nullptr)
        return nullptr;
    AntiSpamScanContext* context = RunScan(engine, request, 0);
    engine->Release();
    return context;
}

__attribute__((visibility("default"))) int32_t AntiSpam_GetResult(void* context, char* buffer, uint32_t length) {
    auto* ctx = static_cast<AntiSpamScanContext*>(context);
    if (ctx == nullptr)
        return 0;
    i32 total = FinishScan(ctx, buffer, length, false);
    delete ctx;
    return total;
}

__attribute__((visibility("default"))) int32_t AntiSpam_GetResultHtml(void* context, char* buffer,
                                                                      uint32_t length) {
    auto* ctx = static_cast<AntiSpamScanContext*>(context);
    if (ctx == nullptr)
        return 0;
    i32 total = FinishScan(ctx, buffer, length, true);
    delete ctx;
    return total;
}

__attribute__((visibility("default"))) void AntiSpam_Cancel(void* context) {
    delete static_cast<AntiSpamScanContext*>(context);
}

} // extern "C"
