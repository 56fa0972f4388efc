// Reading a log's settings from its node of the configuration tree.

#include "streams/log/CZvLogFile.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "streams/config/CCfgTree.h"

namespace {

constexpr u64 kDefaultLimit = 8388608;
constexpr u64 kSmallestLimit = 16384;

// A nonempty value or null.
const char* Setting(const char* value) {
    return value != nullptr && value[0] != 0 ? value : nullptr;
}

} // namespace

bool CZvLogFile::LoadConfig(CCfgTree* node, u32 flags) {
    // No overflow flag is added on this path, so RotateIfDue acts on the size limit only if the
    // caller's flags hold LOGF_TRIM or LOGF_ROTATE.
    if (node == nullptr)
        return Setup(0xffffffffu, flags, nullptr, kDefaultLimit, nullptr, nullptr, 1, nullptr, nullptr, 0, 0);

    const i64 size = node->GetSizeValue("maxsize", kDefaultLimit / 1024, 1024);
    // A size that is too small, zero or negative falls back to the default, not to the minimum:
    // 10000 gives 8388608, not 16384. The comparison is signed so that a negative size is caught
    // before the cast.
    const u64 limit = size < static_cast<i64>(kSmallestLimit) ? kDefaultLimit : static_cast<u64>(size);

    const char* types = node->GetString("types", "ALERT,WARN,SYS,INFO,LOGTYPES");
    u32 mask = 0;
    static const struct {
        const char* word;
        u32 mask;
    } kWords[] = {{"ALERT", LOGT_ALERT}, {"WARN", LOGT_WARN}, {"INFO", LOGT_INFO}, {"DBG", LOGT_DBG}, {"SYS", LOGT_SYS}};
    // Words are found as substrings in any case, so the separators do not matter. The default list
    // gives 0xf0fff, leaving out DBG; a list with none of the words leaves the mask 0.
    for (const auto& w : kWords)
        if (strcasestr(types, w.word) != nullptr)
            mask |= w.mask;
    if (strcasestr(types, "LOGTYPES") != nullptr)
        flags |= LOGF_TYPES;
    if (strcasestr(types, "MSEC") != nullptr)
        flags |= LOGF_MSEC;

    const char* overflow = node->GetString("overflow", "trimfile");
    // Any other word, even a misspelt one, selects rotation with compression. RotateIfDue tests
    // LOGF_TRIM first, so a trim flag passed in by the caller wins over rotation.
    if (strcasecmp(overflow, "trimfile") == 0)
        flags |= LOGF_TRIM;
    else if (strcasecmp(overflow, "savebak") == 0)
        flags |= LOGF_ROTATE;
    else
        flags |= LOGF_ROTATE | LOGF_COMPRESS;

    const char* timespan = node->GetString("timespan", "");
    if (strcasecmp(timespan, "day") == 0)
        flags |= LOGF_DAILY;
    else if (strcasecmp(timespan, "week") == 0)
        flags |= LOGF_WEEKLY;

    const char* facilityText = node->GetPathStringF(nullptr, "%s", "syslog/logtype");
    // Text not starting with a digit, such as "local0", gives 1.
    const u32 facility = facilityText != nullptr && isdigit(static_cast<u8>(facilityText[0]))
                             ? static_cast<u32>(strtoul(facilityText, nullptr, 10))
                             : 1;
    // One key gives both the send time-out and the retry pause.
    const char* timeoutText = Setting(node->GetPathStringF(nullptr, "%s", "zvlogtcp/timeout"));
    // "5000" sets both values to 5000; without the key they differ, 2000 and 10000.
    const u32 sendTimeout = timeoutText != nullptr ? static_cast<u32>(strtoul(timeoutText, nullptr, 10)) : 2000;
    const u32 retryPause = timeoutText != nullptr ? sendTimeout : 10000;

    return Setup(mask, flags, node->GetString("path", ""), limit, node->GetString("cmd_compress", nullptr),
                 Setting(node->GetPathStringF(nullptr, "%s", "syslog/hostname")), facility,
                 Setting(node->GetPathStringF(nullptr, "%s", "zvlog/hostname")),
                 Setting(node->GetPathStringF(nullptr, "%s", "zvlogtcp/hostname")), sendTimeout, retryPause);
}
