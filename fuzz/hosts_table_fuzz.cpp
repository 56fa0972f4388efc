// libFuzzer target: the input as a hosts file loaded into the local name
// table: comments, blank and tab separated fields, long lines, addresses in
// any form the address reader takes. No more entries than name fields; the
// address of each plain "a.b.c.d name" line finds a name that occurs in the
// file and leads back to an address the table knows.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <arpa/inet.h>

#include "fuzz/ScratchFiles.h"
#include "net/dns/CHostsTable.h"

namespace {

// Every space or tab separated field of the input past the first of a line.
size_t NameFields(const std::string& text) {
    size_t fields = 0;
    bool inField = false, first = true;
    for (char c : text) {
        if (c == '\n') {
            inField = false;
            first = true;
        } else if (c == ' ' || c == '\t') {
            inField = false;
        } else if (!inField) {
            inField = true;
            if (!first) ++fields;
            first = false;
        }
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
        if (line.size() > 4000 || line.find_first_of(std::string("#\r\0", 3)) != std::string::npos) continue;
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
