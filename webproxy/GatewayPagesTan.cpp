// The TAN unlock of the reserved host ("/elevateinline"): a client that
// knows the expected TAN lifts the block of the URL categories it names for
// a while.

#include <ctype.h>
#include <openssl/crypto.h>
#include <string.h>

#include "access/acl/AccessControlContext.h"
#include "core/winport/ThreadClock.h"
#include "net/client/ClientRecord.h"
#include "net/httpproto/HttpText.h"
#include "service/config/GlobalSettings.h"
#include "webproxy/HTTPgw.h"

namespace {

// The posted TAN against the expected one: an empty expected TAN unlocks
// nothing, and the bytes are compared in constant time.
bool TanMatches(const FString& expected, const FString& posted) {
    if (expected.IsEmpty() || posted.Length() != expected.Length()) return false;
    return CRYPTO_memcmp(expected.Data(), posted.Data(), expected.Length()) == 0;
}

bool IsNameSeparator(u8 c) { return c == ' ' || c == '\t' || c == ','; }

// The categories of the lower-cased list text that the table knows.
void CollectCategories(FString& text, const UrlFilterNameTable* table, u64 bits[4]) {
    UrlFilterNameSet set;
    u8* data = text.Data();
    const u32 length = text.Length();
    for (u32 i = 0; i < length; ++i) data[i] = static_cast<u8>(tolower(data[i]));
    u32 names = 0;
    for (u32 pos = 0; pos < length && names < 129;) {
        while (pos < length && IsNameSeparator(data[pos])) ++pos;
        const u32 begin = pos;
        while (pos < length && !IsNameSeparator(data[pos])) ++pos;
        if (pos == begin) continue;
        ++names;
        const i32 found = LookupNameNoCase(table, reinterpret_cast<const char*>(data + begin), pos - begin);
        if (found >= 0) set.Set(static_cast<u32>(found));
    }
    memcpy(bits, set.bits, sizeof set.bits);
}

}  // namespace

void HTTPgw::UnlockCategoriesWithTan() {
    const u32 length = ReadPostBody(buffer, kBufferSize);
    FString_G categories, tan;
    QueryParam params[] = {{"categories", &categories}, {"tan", &tan}, {nullptr, nullptr}};
    ParseQueryParams(params, reinterpret_cast<const char*>(buffer), length);
    if (categories.IsEmpty() || !TanMatches(m_accessControl.expectedTan, tan)) {
        Log("TAN unlock refused");
        return;
    }
    ClientRecord* record = m_connection->GetClientRecord();
    if (record == nullptr) return;
    u64 bits[4];
    CollectCategories(categories, m_accessControl.categories.table, bits);
    TanGrant grant{};
    memcpy(grant.categories, bits, sizeof bits);
    const i32 lifetime = g_globalSettings.ignoreCatTimeout;
    record->tanGrants.Add(grant, lifetime > 0 ? static_cast<u32>(lifetime) : 0, GetTickMs());
    Log("TAN unlock granted");
}
