// libFuzzer target: reads each line of the input (up to its first NUL) as a
// front end's in-band "$ISAINFO" line. The words must be non-empty, free of
// blanks (and of quotes where quotes group), at most the word cap, and split
// again the same when joined; the parameters of a first line, written back
// as a line, must parse to the same connection details; a count that
// parses must print back as its digits.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/strings/FString.h"
#include "net/httpproto/ConnectionInfo.h"
#include "webproxy/FrontEndWords.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Checks the words of line and that joining them (each quoted when quotes
// group) splits into the same words.
void CheckWords(const char* line, bool quotes) {
    FrontEndWords words(line, quotes);
    if (words.Count() > FrontEndWords::kMaxWords) abort();
    FString_G joined;
    for (u32 i = 0; i < words.Count(); ++i) {
        const char* word = words[i];
        if (*word == '\0') abort();
        for (const char* c = word; *c != '\0'; ++c) {
            if (quotes ? *c == '"' : IsBlank(*c)) abort();
        }
        if (i != 0) joined.AppendChar(' ');
        if (quotes) joined.AppendChar('"');
        joined.AppendCString(word);
        if (quotes) joined.AppendChar('"');
    }
    FrontEndWords again(joined.CStr(), quotes);
    if (again.Count() != words.Count()) abort();
    for (u32 i = 0; i < words.Count(); ++i)
        if (strcmp(again[i], words[i]) != 0) abort();
}

void AppendAddress(FString& line, const char* name, const FSockAddr& address) {
    if (!address.IsIPv4()) return;
    const u32 ip = address.GetIPv4();
    line.AppendFormat(" %s=%u.%u.%u.%u:%u", name, ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF,
                      static_cast<unsigned>(address.GetPort()));
}

bool SameAddress(const FSockAddr& a, const FSockAddr& b) {
    if (a.IsIPv4() != b.IsIPv4()) return false;
    return !a.IsIPv4() || (a.GetIPv4() == b.GetIPv4() && a.GetPort() == b.GetPort());
}

bool SameText(const FString& a, const FString& b) {
    return a.Length() == b.Length() && (a.Length() == 0 || memcmp(a.Data(), b.Data(), a.Length()) == 0);
}

// The parameters of line, written back as a first line, parse the same.
void CheckParameters(const char* line) {
    ConnectionInfo info;
    ParseFrontEndParameters(info, line);
    if (info.mode != kModeExplicit && info.mode != kModeSecondary) abort();
    FString_G again;
    // "secondary" hides the words to its left: it goes first.
    again.AssignCStr(info.mode == kModeSecondary ? "$ISAINFO secondary" : "$ISAINFO");
    AppendAddress(again, "client", info.clientAddress);
    AppendAddress(again, "server", info.serverAddress);
    if (info.frontEndIPv4 != 0 || info.frontEndPort != 0 || info.frontEndSecondPort != 0) {
        const u32 ip = info.frontEndIPv4;
        again.AppendFormat(" proxy=%u.%u.%u.%u:%u:%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF,
                           static_cast<unsigned>(info.frontEndPort), static_cast<unsigned>(info.frontEndSecondPort));
    }
    if (info.policyName.Length() != 0) {
        // Every byte percent-encoded: no quote or blank can end the value.
        again.AppendCString(" policy='");
        for (u32 i = 0; i < info.policyName.Length(); ++i) again.AppendFormat("%%%02X", info.policyName.Data()[i]);
        again.AppendChar('\'');
    }
    ConnectionInfo parsed;
    ParseFrontEndParameters(parsed, again.CStr());
    if (parsed.mode != info.mode || !SameAddress(parsed.clientAddress, info.clientAddress) ||
        !SameAddress(parsed.serverAddress, info.serverAddress) || parsed.frontEndIPv4 != info.frontEndIPv4 ||
        parsed.frontEndPort != info.frontEndPort || parsed.frontEndSecondPort != info.frontEndSecondPort ||
        !SameText(parsed.policyName, info.policyName))
        abort();
}

// Every "name=value" word's value read as a count prints back as its
// digits without leading zeros.
void CheckCounts(const char* line) {
    FrontEndWords words(line, false);
    for (u32 i = 0; i < words.Count(); ++i) {
        const char* equals = strchr(words[i], '=');
        const char* text = equals != nullptr ? equals + 1 : words[i];
        u64 value = 0;
        if (!ParseFrontEndCount(text, &value)) continue;
        while (text[0] == '0' && text[1] != '\0') ++text;
        char printed[24];
        snprintf(printed, sizeof printed, "%llu", static_cast<unsigned long long>(value));
        if (strcmp(printed, text) != 0) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
    char* text = static_cast<char*>(malloc(length + 1));
    memcpy(text, data, length);
    text[length] = '\0';
    // The gateway reads one line at a time, its LF cut off.
    for (char* line = text; line != nullptr;) {
        char* lf = strchr(line, '\n');
        if (lf != nullptr) *lf = '\0';
        CheckWords(line, false);
        CheckWords(line, true);
        CheckParameters(line);
        CheckCounts(line);
        line = lf != nullptr ? lf + 1 : nullptr;
    }
    free(text);
    return 0;
}
