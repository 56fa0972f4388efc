// libFuzzer target for the SMTP relay's configuration and spool texts: a
// spool file name (untrusted directory listings) must format back to a name
// that parses to the same fields, and a route line must parse or fail with
// a message, never crash. Lines naming files or directories ("file://",
// "ldap") are left out, so the target reads no files and loads no library.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "smtp/settings/SmtpSettings.h"
#include "smtp/spool/SpoolFileName.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

SmtpSettings* Settings() {
    static SmtpSettings* settings = [] {
        const char text[] = "<smtp>\n<scansettings>\n<simple>\n</simple>\n</scansettings>\n<routes>\n</routes>\n</smtp>\n";
        CMyStreamBuf stream(4096, CMyStreamBuf::kUnlimited, 0, 0, 0);
        stream.Write(text, sizeof text - 1);
        stream.Seek(0, 0);
        static CCfgTree tree;
        tree.LoadFromStream(&stream);
        SmtpSettings* s = new SmtpSettings;
        FString_G error;
        if (!s->Load(&tree, error)) abort();
        return s;
    }();
    return settings;
}

void SpoolName(const std::string& text) {
    SpoolFileName name;
    if (!name.Parse(text.c_str())) {
        if (name.IsValid()) abort();
        return;
    }
    FString_G formatted;
    name.Format(formatted);
    SpoolFileName again;
    if (!again.Parse(formatted.CStr()) || again.counter != name.counter || again.retries != name.retries ||
        strcmp(again.state, name.state) != 0 || again.time.wYear != name.time.wYear ||
        again.time.wSecond != name.time.wSecond)
        abort();
}

void Route(const std::string& text) {
    if (strcasestr(text.c_str(), "file:") != nullptr || strcasestr(text.c_str(), "ldap") != nullptr) return;
    FString_G error;
    SmtpRoute* route = SmtpRoute::Parse(*Settings(), text.c_str(), error);
    if (route == nullptr && error.Length() == 0) abort();
    if (route != nullptr) {
        if (route->scan == nullptr || route->criterion == nullptr) abort();
        FString_G address;
        Settings()->FindRoute(0x7F000001, text.c_str(), &address, nullptr);
    }
    delete route;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, strnlen(text.c_str(), text.size()));
    SpoolName(text);
    Route(text);
    return 0;
}
