/*
 * Checks a name character by character against fixed ASCII ranges, so accented letters, spaces,
 * quotes and slashes are refused.
 */
#include "service/main/ServiceName.h"

bool IsValidServiceName(const char* name) {
    if (name == nullptr || name[0] == 0) return false;
    for (const char* p = name; *p != 0; p++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}
