/*
 * Cuts a text at its line feeds and prints the pieces in order, skipping empty ones.
 */
#include "service/log/LogLines.h"

#include <string.h>

#include "streams/log/CZvLogFile.h"

void PrintLines(CZvLogFile& log, u32 type, const char* firstPrefix, const char* nextPrefix, const char* text) {
    const char* prefix = firstPrefix;
    for (const char* p = text; *p != '\0';) {
        const char* end = strchr(p, '\n');
        const int length = end != nullptr ? static_cast<int>(end - p) : static_cast<int>(strlen(p));
        // A CR before the line feed belongs to the line end too.
        const int shown = length > 0 && p[length - 1] == '\r' ? length - 1 : length;
        // For "a\r\n\nb" this prints "a" with firstPrefix and "b" with nextPrefix; leading empty
        // lines do not use up firstPrefix.
        if (shown > 0) {
            log.Print(type, "%s%.*s", prefix, shown, p);
            prefix = nextPrefix;
        }
        p += length;
        if (*p == '\n') p++;
    }
}
