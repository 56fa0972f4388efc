#include "winhelper/LogToFile.h"

#include <cstring>
#include <new>

#include "streams/log/CZvLogFile.h"

namespace {

constexpr u64 kSizeLimit = 33554432;  // 32 MiB
constexpr size_t kPathMax = 259;

}  // namespace

int VXGUI_CALL LogToFile(const char* path, unsigned type, const char* text) {
    CZvLogFile* log = new (std::nothrow) CZvLogFile;
    if (log == nullptr) return 0;
    char cut[kPathMax + 1] = "";
    if (path != nullptr) {
        strncpy(cut, path, kPathMax);
        cut[kPathMax] = '\0';
    }
    if (!log->Setup(LOGT_ALERT | LOGT_WARN | LOGT_INFO | LOGT_DBG | LOGT_SYS, LOGF_TYPES | LOGF_TRIM, cut, kSizeLimit,
                    nullptr, nullptr, 0, nullptr, nullptr, 0, 0)) {
        delete log;
        return 0;
    }
    log->Print(type, "%s", text != nullptr ? text : "");
    log->CloseFile();
    delete log;
    return 1;
}
