#include "webproxy/ResponseBodyScan.h"

#include <atomic>

namespace {

PassBodiesUnscanned g_unscanned;
std::atomic<ResponseBodyScan*> g_bound{nullptr};

}  // namespace

ResponseBodyScan& CurrentResponseBodyScan() {
    ResponseBodyScan* bound = g_bound.load(std::memory_order_acquire);
    return bound != nullptr ? *bound : g_unscanned;
}

void BindResponseBodyScan(ResponseBodyScan* scan) { g_bound.store(scan, std::memory_order_release); }
