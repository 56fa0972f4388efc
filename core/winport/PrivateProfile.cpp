/*
 * Reads settings from INI-style text files. GetPrivateProfileSectionA turns one section into a
 * list of zero-terminated entries closed by an empty one; GetPrivateProfileStringA loads that list
 * into a temporary buffer and looks for the key, and GetPrivateProfileIntA parses the text it
 * returns. The file is opened anew for each lookup and nothing is cached, so changes on disk show
 * at the next call.
 */
#include "core/winport/PrivateProfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "core/text/MyPrintf.h"

namespace {

constexpr size_t kLineSize = 1024;

// Case is ignored and the "]" must follow at once: "main" matches "[Main]" because line[5] is "]",
// but not "[Main2]". A blank before "[" prevents a match. The index stays inside the line, as it
// is read only after length characters have matched.
bool IsSectionHead(const char* line, const char* section) {
    size_t length = std::strlen(section);
    return line[0] == '[' && strncasecmp(line + 1, section, length) == 0 && line[1 + length] == ']';
}

// Cuts the text to fit: "hello" with size 4 gives "hel" and length 3. A null default counts as "",
// and without a buffer nothing is written and the length is 0.
void CopyDefault(const char* defaultValue, char* out, u32 size, u32* length) {
    *length = 0;
    if (out == nullptr || size == 0)
        return;
    const char* text = defaultValue != nullptr ? defaultValue : "";
    size_t textLength = std::strlen(text);
    if (textLength >= size)
        textLength = size - 1;
    std::memcpy(out, text, textLength);
    out[textLength] = '\0';
    *length = static_cast<u32>(textLength);
}

} // namespace

u32 GetPrivateProfileSectionA(const char* section, char* buffer, u32 size, const char* file) {
    if (section == nullptr || buffer == nullptr || size < 3 || file == nullptr)
        return 0;
    FILE* in = std::fopen(file, "r");
    if (in == nullptr)
        return 0;
    char line[kLineSize];
    bool inSection = false;
    bool found = false;
    bool skipped = false;
    u32 stored = 0;
    while (std::fgets(line, sizeof line, in) != nullptr) {
        if (!inSection) {
            if (!found && IsSectionHead(line, section))
                found = inSection = true;
            continue;
        }
        // The next head ends the scan, so a later section of the same name is not read.
        if (line[0] == '[')
            break;
        size_t length = std::strcspn(line, "\r\n");
        if (length == 0)
            continue;
        // The entry, its line feed and zero, and the list's closing zero.
        if (stored + length + 3 > size) {
            // Scanning goes on, so a shorter entry further down may still be stored.
            skipped = true;
            continue;
        }
        std::memcpy(buffer + stored, line, length);
        stored += static_cast<u32>(length);
        // The line feed stays in the entry as the mark where GetPrivateProfileStringA ends the
        // value. "a=1" takes 5 bytes here, and with the closing zero the result is 6.
        buffer[stored++] = '\n';
        buffer[stored++] = '\0';
    }
    std::fclose(in);
    if (!found)
        return 0;
    buffer[stored] = '\0';
    // A section that exists but has no entries returns 1, which tells it from a missing one.
    return skipped ? size - 2 : stored + 1;
}

u32 GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue, char* out, u32 size,
                             const char* file) {
    u32 copied = 0;
    struct stat st;
    // A file too small for the names is not opened: with section "ab" and key "x", fewer than 9
    // bytes give the default.
    if (section == nullptr || key == nullptr || file == nullptr || stat(file, &st) != 0 ||
        static_cast<u64>(st.st_size) < std::strlen(section) + std::strlen(key) + 6) {
        CopyDefault(defaultValue, out, size, &copied);
        return copied;
    }
    u32 sectionSize = static_cast<u32>(st.st_size);
    char* entries = static_cast<char*>(std::malloc(sectionSize));
    bool found = false;
    if (entries != nullptr && GetPrivateProfileSectionA(section, entries, sectionSize, file) != 0) {
        size_t keyLength = std::strlen(key);
        // Steps over each entry and its zero until the empty string that closes the list.
        for (char* entry = entries; *entry != '\0'; entry += std::strlen(entry) + 1) {
            // The "=" must follow the key directly: key "ab" matches "AB=1" but neither "abc=1"
            // nor "ab =1".
            if (strncasecmp(entry, key, keyLength) != 0 || entry[keyLength] != '=')
                continue;
            const char* value = entry + keyLength + 1;
            size_t valueLength = std::strcspn(value, "\n");
            // A value that does not fit with its zero is not cut; the default is used instead. The
            // break applies in either case, so only the first entry with the key counts.
            if (out != nullptr && valueLength < size) {
                std::memcpy(out, value, valueLength);
                out[valueLength] = '\0';
                copied = static_cast<u32>(valueLength);
                found = true;
            }
            break;
        }
    }
    std::free(entries);
    if (!found)
        CopyDefault(defaultValue, out, size, &copied);
    return copied;
}

u32 GetPrivateProfileIntA(const char* section, const char* key, i32 defaultValue, const char* file) {
    char defaultText[16];
    // A negative default survives the trip through text: -1 becomes "4294967295", which parses
    // back to the same 32 bits. At most ten digits are written, so 16 bytes are enough.
    MySnprintf(defaultText, sizeof defaultText, "%u", static_cast<u32>(defaultValue));
    char value[64];
    GetPrivateProfileStringA(section, key, defaultText, value, sizeof value, file);
    // Parsing stops at the first character that is not a digit: "12abc" gives 12 and "abc" gives
    // 0, not the default, which stands in only when no value was copied.
    return static_cast<u32>(std::strtoul(value, nullptr, 10));
}

BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value, const char* file) {
    (void)section;
    (void)key;
    (void)value;
    (void)file;
    return 0;
}
