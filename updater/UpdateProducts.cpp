/*
 * Holds the table of products and turns platform codes and version numbers into the texts used in
 * names and messages.
 */
#include "updater/UpdateProducts.h"

#include <cstdio>

namespace {

const ProductEntry kProducts[kProductCount] = {
    {"bin/vigilox_l64", "serv: vigilox", "watch: vigilox", "conf/vigilox.conf", "conf/vxstore.dat", "vglx", 15639,
     true, true, "log/path", true, "vigilox"},
    {"bin/orvanet_l64", "serv: orvanet", "watch: orvanet", "conf/qn.conf", "conf/qnstore.dat", "orvanet", 15638,
     false, false, "logfile/path", false, "orvanet"},
};

} // namespace

const ProductEntry* GetProductTable() { return kProducts; }

const char* PlatformName(u32 code) {
    switch (code) {
    case 0x1001: return "l32rh3";
    case 0x1002: return "l32rh4";
    case 0x1003: return "l64";
    case 0x2003: return "w32";
    case 0x2004: return "w64";
    default: return "unknown";
    }
}

char* VersionText(char* out, u32 number) {
    // 5001002 gives "5.1.2". The largest u32 gives "4294.967.295", 12 characters and the
    // terminator, so 16 bytes suffice.
    snprintf(out, 16, "%u.%u.%u", number / 1000000, number / 1000 % 1000, number % 1000);
    return out;
}

// Must be called again after a number changes; the texts don't follow by themselves.
void VersionSet::MakeTexts() {
    VersionText(updaterText, updater);
    VersionText(productText, product);
    VersionText(engineText, engine);
    VersionText(antispamText, antispam);
}
