#include "service/config/ConfigWarningFiles.h"

#include <cstring>

namespace {

constexpr char kLead[] = "Config-file '";
constexpr u32 kMaxFiles = 8;

}  // namespace

void DescribeWarningFiles(const char* text, const char* fallback, FString* out) {
    // local.conf and the main or backup file: a handful at most.
    const char* names[kMaxFiles];
    u32 lengths[kMaxFiles];
    u32 count = 0;
    for (const char* p = text != nullptr ? strstr(text, kLead) : nullptr; p != nullptr && count < kMaxFiles;
         p = strstr(p, kLead)) {
        // Only at the start of a line: a value quoted in a message is no file.
        const bool lineStart = p == text || p[-1] == '\n';
        p += sizeof kLead - 1;
        const char* end = strchr(p, '\'');
        const char* eol = strchr(p, '\n');
        if (end == nullptr || (eol != nullptr && eol < end)) continue;
        const u32 length = static_cast<u32>(end - p);
        bool known = !lineStart;
        for (u32 i = 0; i < count && !known; i++) known = lengths[i] == length && memcmp(names[i], p, length) == 0;
        if (!known) {
            names[count] = p;
            lengths[count++] = length;
        }
        p = end;
    }
    if (count == 0) {
        out->AppendFormat("'%s'", fallback != nullptr ? fallback : "");
        return;
    }
    for (u32 i = 0; i < count; i++) {
        if (i != 0) out->AppendCString(i + 1 == count ? " and " : ", ");
        out->AppendChar('\'');
        out->Append(names[i], lengths[i]);
        out->AppendChar('\'');
    }
}
