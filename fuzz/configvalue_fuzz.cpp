// libFuzzer target for the readers of configuration values (administrator
// and web-API input): sizes with units, numbers, booleans and keywords read
// through the configuration tree, comma lists of wildcard patterns, lists
// of IPv4 networks with masks, and a service's listening ports. The input up
// to its first NUL is the value; the rest is a name matched against the
// wildcard list. Every network that parses must contain its own address.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/containers/CIpMaskList.h"
#include "core/containers/CMyStringListT.h"
#include "core/containers/WildcardMatch.h"
#include "core/strings/FString.h"
#include "core/text/Ipv4Text.h"
#include "core/text/ParseSizeWithUnit.h"
#include "service/listen/ListenAddress.h"
#include "streams/config/CCfgTree.h"
#include "tests/streams/CfgTreeSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    size_t valueLength = strnlen(bytes, size);
    std::string value(bytes, valueLength);
    std::string name = "www.example.com";
    if (valueLength < size) {
        const char* rest = bytes + valueLength + 1;
        name.assign(rest, strnlen(rest, size - valueLength - 1));
    }
    const char* v = value.c_str();

    for (i64 unit : {i64{1}, i64{1024}, i64{1} << 20, i64{-1}}) ParseSizeWithUnit(v, unit);

    CMyStringListT patterns;
    patterns.AddTokens(v, ",; ", " \t", true);
    CIpMaskList networks;
    for (auto* n = patterns.head; n; n = n->next) {
        WildcardMatchNoCase(n->Text(), name.c_str());
        u32 addr = 0, mask = 0;
        if (ParseNetworkMask(n->Text(), &addr, &mask)) {
            if (!networks.Add(addr & mask, mask)) abort();
            if (networks.Find(addr) == nullptr) abort();
        }
    }

    // The same text as values of a section; a value with a line break or a
    // blank-led name does not load.
    if (value.find_first_of("\r\n") != std::string::npos) return 0;
    CCfgTree tree;
    std::string text = "<s>\nsize " + value + "\nflag " + value + "\nlisten " + value + "\nftp_port " + value +
                       "\nftp_alternate_ports " + value + "\n</s>\n";
    if (!LoadCfg(&tree, text)) return 0;
    CCfgTree* s = tree.GetSubTree("s");
    if (s == nullptr) return 0;
    s->GetSizeValue("size", 1, 1024);
    s->GetInt("size", 7);
    s->GetBool("flag", true);
    s->GetChoice("flag", -1, "off", "on", "auto", nullptr);
    ListenEndpoint endpoints[16];
    u32 count = ReadListenEndpoints(s, "ftp", "21", endpoints, 16);
    if (count > 16) abort();
    for (u32 i = 0; i < count; i++)
        if (endpoints[i].port == 0) abort();
    FString_G messages;
    CheckListenPorts(s, "s", "ftp", messages);
    return 0;
}
