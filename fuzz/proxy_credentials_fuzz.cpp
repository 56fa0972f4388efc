// libFuzzer target: reads the input as the value of a Proxy-Authorization
// (or Authorization) header. The scheme comes back lower-cased and without
// blanks, or empty with user and password when the value has no second
// word. Basic credentials and a Negotiate token, encoded again, must parse to
// the same user and password; any other scheme (NTLM, Digest, ...) leaves
// user and password as they were.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/strings/FString.h"
#include "webproxy/HTTPgw.h"

namespace {

bool SameText(const FString& a, const FString& b) {
    return a.Length() == b.Length() && (a.Length() == 0 || memcmp(a.Data(), b.Data(), a.Length()) == 0);
}

bool SameText(const FString& a, const char* b) {
    return a.Length() == strlen(b) && memcmp(a.Data(), b, a.Length()) == 0;
}

// Parses scheme and the Base64 text of data as a header value; the user and
// password that result.
void ParseEncoded(const char* scheme, const FString& data, FString& user, FString& password) {
    FString_G encoded;
    encoded.AssignFString(data);
    encoded.EncodeBase64();
    FString_G value;
    value.AssignCStr(scheme);
    value.AppendChar(' ');
    value.Append(encoded.Data(), encoded.Length());
    FString_G parsedScheme;
    HTTPgw::ParseCredentials(value, parsedScheme, user, password);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    FString_G value, scheme, user, password;
    value.Assign(data, static_cast<u32>(size));
    user.AssignCStr("kept-user");
    password.AssignCStr("kept-password");
    HTTPgw::ParseCredentials(value, scheme, user, password);

    if (scheme.IsEmpty()) {
        if (!user.IsEmpty() || !password.IsEmpty()) abort();
        return 0;
    }
    for (u32 i = 0; i < scheme.Length(); ++i) {
        const u8 c = scheme.Data()[i];
        if (c == ' ' || c == '\t' || (c >= 'A' && c <= 'Z')) abort();
    }
    FString_G user2, password2;
    if (scheme.Equals("basic")) {
        if (user.IsEmpty() && password.IsEmpty()) return 0;
        if (user.FindChar(0, ':') != FString::kNotFound) abort();
        FString_G both;
        both.AssignFString(user);
        both.AppendChar(':');
        both.Append(password.Data(), password.Length());
        ParseEncoded("Basic", both, user2, password2);
        if (!SameText(user2, user) || !SameText(password2, password)) abort();
    } else if (scheme.Equals("negotiate")) {
        if (!user.IsEmpty()) abort();
        if (password.IsEmpty()) return 0;
        user2.AssignCStr("kept-user");
        ParseEncoded("Negotiate", password, user2, password2);
        if (!user2.IsEmpty() || !SameText(password2, password)) abort();
    } else if (!SameText(user, "kept-user") || !SameText(password, "kept-password")) {
        abort();
    }
    return 0;
}
