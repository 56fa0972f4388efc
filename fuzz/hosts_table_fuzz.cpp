// libFuzzer target: the input as a hosts file loaded into the local name
// table: comments, blank and tab separated fields, long lines, addresses in
// any form the address reader takes, fields in double quotes. No more
// entries than name fields; the address of each plain "a.b.c.d name" line
// (no quotes) finds a name that occurs in the file and leads back to an
// address the table knows.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <arpa/inet.h>

#include "fuzz/ScratchFiles.h"
#include "net/dns/CHostsTable.h"

namespace {

// The name fields of the input: the fields of each line past the first, as
// the hosts file is read: fields end at blanks and tabs; a field that
// starts with a double quote runs to the next one (blanks included, the
// quotes removed) and the text after that quote starts a further field; an
// empty field ("") is none.
size_t NameFields(const std::string& text) {
    size_t fields = 0;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        size_t lineFields = 0;
        for (size_t p = begin; p < end;) {
            if (text[p] == ' ' || text[p] == '\t') {
                ++p;
                continue;
            }
            size_t start = p;
            if (text[p] == '"') {
                const size_t close = text.find('"', p + 1);
                start = p + 1;
                p = close == std::string::npos || close > end ? end : close;
                const bool empty = p == start;
                if (p < end) ++p;
                if (empty) continue;
            } else {
                while (p < end && text[p] != ' ' && text[p] != '\t') ++p;
            }
            ++lineFields;
        }
        if (lineFields > 1) fields += lineFields - 1;
        begin = end + 1;
    }
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    CHostsTable table;
    table.SetPath(WriteScratchFile("hosts", data, size).c_str());
    if (!table.Load()) abort();
    if (table.GetCount() > NameFields(text)) abort();
    // Each plain line "a.b.c.d name ..." must give a name for its address.
    size_t begin = 0;
    for (u32 lines = 0; begin < text.size() && lines < 32; ++lines) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        // Quotes group fields: such a line is no plain one.
        if (line.size() > 4000 || line.find_first_of(std::string("#\r\"\0", 4)) != std::string::npos) continue;
        const size_t addressEnd = line.find_first_of(" \t");
        if (addressEnd == 0 || addressEnd == std::string::npos) continue;
        if (line.find_first_not_of(" \t", addressEnd) == std::string::npos) continue;
        in_addr address{};
        if (inet_pton(AF_INET, line.substr(0, addressEnd).c_str(), &address) != 1) continue;
        char name[256];
        if (!table.FindByAddress(address.s_addr, name, sizeof name)) abort();
        if (name[0] == '\0' || text.find(name) == std::string::npos) abort();
        if (strlen(name) < sizeof name - 1 && table.FindByName(name) == 0 && address.s_addr != 0) abort();
    }
    return 0;
}
