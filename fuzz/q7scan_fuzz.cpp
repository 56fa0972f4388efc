// libFuzzer target for the engine's object scan: the input is an object
// from the network or a mail (a ZIP archive above all), scanned with a small
// database and an extraction budget. Every answer must be one the engine
// may give, within its budget.

#include <stddef.h>
#include <stdint.h>

#include "fuzz/Q7FuzzSupport.h"

namespace {

const CQ7SigSet* Set() {
    static CQ7SigSet* set = [] {
        std::string path = q7fuzz::DatabasePath("scan");
        CQ7SigSet* loaded = nullptr;
        if (!q7fuzz::WriteDatabase(path, q7fuzz::SampleList(), 0, nullptr, 0) ||
            CQ7SigSet::Load(path.c_str(), &loaded) != kQ8Ok)
            abort();
        unlink(path.c_str());
        return loaded;
    }();
    return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    Q8ResultBlock result;
    q7fuzz::ScanBytes(Set(), data, size, kQ8OptionEncryptedBad | kQ8OptionExecutableBad, &result);
    return 0;
}
