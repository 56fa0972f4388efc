/*
 * Checks new configuration values and refuses a bad one with an exception that carries the node's
 * name and the rejected text. Small helpers in the unnamed namespace decide whether a text has the
 * wanted form; the Validate methods combine them and call Refuse, which does not return. Some
 * classes also change how a value comes in or goes out: a password is swapped with its mask, a
 * lone port gains an address, a file mask loses its type. Where such a class bypasses the base
 * SetFromJson, it fills the request's pendingValue itself.
 */
#include "webapi/model/CMValidators.h"

#include <cstring>

#include "config/SecretRedaction.h"
#include "core/text/Ipv4Text.h"
#include "core/text/MailAddress.h"
#include "service/dirs/WorkingDirectories.h"
#include "webapi/nodes/RequestState.h"
#include "webapi/result/WebApiException.h"

namespace ConfModel {

// One constant serves three uses in CMPassword: WriteJson shows it, SetFromJson recognizes it and
// Validate reports it. If the first two differed, a mask sent back unchanged would be taken for a
// new password.
const char* const kMaskedPassword = kSecretMask;

namespace {

[[noreturn]] void Refuse(const WebApi::Node& node, const char* value) {
    throw WebApi::Exception(WebApi::Result::ValidationFailed, "", node.GetName(), value);
}

// The cast folds both bounds into unsigned compares: -1 becomes 4294967295, above every high limit
// used here, so negatives fail even where low is 0. The message formats the signed value, so the
// client sees "-1".
void CheckRange(const WebApi::Node& node, i32 value, u32 low, u32 high) {
    u32 number = static_cast<u32>(value);
    if (number < low || number > high) {
        FString text;
        text.Format("%d", value);
        Refuse(node, text.CStr());
    }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 to maxDigits decimal digits at *p (no sign, no blank) into *value
// and moves *p behind them; false when no digit stands there or more follow.
bool ReadNumber(const char*& p, u32 maxDigits, u32* value) {
    u32 n = 0, digits = 0;
    while (IsDigit(*p)) {
        // Counting before the digit is added bounds n: callers allow at most 5 digits, so it stays
        // at or below 99999 and cannot overflow. On failure *value is untouched, but p may already
        // have moved, so callers give up at once.
        if (++digits > maxDigits) return false;
        n = n * 10 + static_cast<u32>(*p++ - '0');
    }
    *value = n;
    return digits > 0;
}

// The length of the dotted address at the start of text (host order into
// *address); 0 when none stands there.
u32 AddressAt(const char* text, u32* address) {
    FString s;
    s.AssignCStr(text);
    u32 value = 0;
    u32 used = s.ParseIPv4At(value, 0);
    if (used != 0) *address = value;
    return used;
}

bool IsMask(u32 mask) {
    u32 inverse = ~mask;
    return (inverse & (inverse + 1)) == 0;
}

bool IsSubnet(const char* text) {
    u32 address = 0;
    u32 used = AddressAt(text, &address);
    if (used == 0) return false;
    const char* p = text + used;
    if (*p == 0) return true;
    if (*p++ != '/') return false;
    if (strchr(p, '.') != nullptr) {
        u32 mask = 0;
        u32 maskUsed = AddressAt(p, &mask);
        return maskUsed != 0 && p[maskUsed] == 0 && IsMask(mask);
    }
    u32 prefix = 0;
    return ReadNumber(p, 2, &prefix) && *p == 0 && prefix <= 32;
}

bool IsAddressWithPort(const char* text) {
    u32 address = 0;
    u32 used = AddressAt(text, &address);
    if (used == 0 || text[used] != ':') return false;
    const char* p = text + used + 1;
    u32 port = 0;
    return ReadNumber(p, 5, &port) && *p == 0 && port >= 1 && port <= 65535;
}

bool IsUriCharacter(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(static_cast<char>(c))) return true;
    // strchr also finds the terminating NUL of its set, so without the test for 0 a NUL would
    // count as a URI character.
    return c != 0 && strchr("!#$%&'()*+,-./:;=?@[]_~", c) != nullptr;
}

bool IsWholeDomain(const char* text) {
    const char* end = nullptr;
    // The parser may stop before the end of the text, so *end must be the terminator. It is read
    // only after a successful parse, as end starts out null.
    return ParseDomain(text, &end) && *end == 0;
}

bool IsWholeLabel(const char* text) {
    const char* end = nullptr;
    return ParseDomainLabel(text, &end) && *end == 0;
}

bool HasAny(const char* text, const char* set) { return strpbrk(text, set) != nullptr; }

constexpr const char* kPathCharacters = "?<>|\"*";

// File names and masks: the path rule without its wildcards "*" and "?",
// which the attachment filter's masks ("*.exe") need.
bool IsFileMask(const char* text) { return !HasAny(text, ":\\/<>|\""); }

// A plain name: no wildcard either.
bool IsFileName(const char* text) { return IsFileMask(text) && !HasAny(text, "*?"); }

// "h:mm" at *p; moves *p behind it.
bool ReadClock(const char*& p) {
    u32 hour = 0, minute = 0;
    if (!ReadNumber(p, 2, &hour) || *p++ != ':') return false;
    return ReadNumber(p, 2, &minute) && hour <= 23 && minute <= 59;
}

bool IsLeapYear(u32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool IsDate(const char* text) {
    static const u8 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const char* p = text;
    u32 year = 0, month = 0, day = 0;
    // The year must fill exactly four characters, whereas month and day may have one digit:
    // "2024-2-9" is accepted.
    if (!ReadNumber(p, 4, &year) || p - text != 4 || *p++ != '-') return false;
    if (!ReadNumber(p, 2, &month) || *p++ != '-') return false;
    if (!ReadNumber(p, 2, &day) || *p != 0) return false;
    if (year < 1970 || year > 2050 || month < 1 || month > 12 || day < 1) return false;
    // The month was checked just above, so the table index stays within 0 to 11. For 2024-02 the
    // last day is 28 + 1 = 29, for 2023-02 it is 28.
    u32 last = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    return day <= last;
}

// Optional "-", digits, optionally "." and digits; the whole text.
bool ReadDecimal(const char* text, double* value) {
    const char* p = text;
    bool negative = *p == '-';
    if (negative) p++;
    if (!IsDigit(*p)) return false;
    double number = 0;
    while (IsDigit(*p))
        number = number * 10 + (*p++ - '0');
    if (*p == '.') {
        p++;
        if (!IsDigit(*p)) return false;
        // Each digit behind the point weighs a tenth of the one before: "7.25" adds 2 * 0.1 and 5
        // * 0.01 to 7. A point without a digit behind it, as in "7.", is refused.
        double scale = 0.1;
        while (IsDigit(*p)) {
            number += (*p++ - '0') * scale;
            scale /= 10;
        }
    }
    if (*p != 0) return false;
    *value = negative ? -number : number;
    return true;
}

bool IsDataSize(const char* text) {
    constexpr u64 kLimit = 1023ull << 30;
    size_t length = strlen(text);
    // The shortest size is one digit and its unit. This test also keeps text[length - 1] inside
    // the text when it is empty.
    if (length < 2) return false;
    u64 factor = 0;
    switch (text[length - 1]) {
    case 'k':
    case 'K':
        factor = 1ull << 10;
        break;
    case 'm':
    case 'M':
        factor = 1ull << 20;
        break;
    case 'g':
    case 'G':
        factor = 1ull << 30;
        break;
    default:
        return false;
    }
    u64 number = 0;
    for (size_t i = 0; i + 1 < length; ++i) {
        if (!IsDigit(text[i])) return false;
        number = number * 10 + static_cast<u64>(text[i] - '0');
        if (number > kLimit) return false;  // also keeps the product below overflow
    }
    return number * factor <= kLimit;
}

}  // namespace

void CMMaxConnections::Validate(i32 value) { CheckRange(*this, value, 0, 10000); }
void CMPort::Validate(i32 value) { CheckRange(*this, value, 1, 65535); }
void CMDaysOfMonth::Validate(i32 value) { CheckRange(*this, value, 1, 31); }

void CMIpAddress::Validate(const char* value) {
    if (!IsSubnet(value)) Refuse(*this, value);
}

void CMSubnet::Validate(const char* value) {
    if (!IsSubnet(value)) Refuse(*this, value);
}

void CMIpWithPort::SetFromString(const char* text) {
    NodeString::SetFromString(text);
    FString_G value = GetValueText();
    if (value.IsEmpty() || strchr(value.CStr(), ':') != nullptr) return;
    FString_G prefixed;
    prefixed.SetCStr("0.0.0.0:");
    prefixed.AppendCString(value.CStr());
    SetValueText(prefixed.CStr());
}

void CMIpWithPort::Validate(const char* value) {
    if (!IsAddressWithPort(value)) Refuse(*this, value);
}

void CMURL::Validate(const char* value) {
    // An empty text passes, since the loop finds nothing to refuse.
    for (const char* p = value; *p; ++p)
        if (!IsUriCharacter(static_cast<unsigned char>(*p))) Refuse(*this, value);
}

void CMDomain::Validate(const char* value) {
    if (!IsWholeDomain(value)) Refuse(*this, value);
}

void CMIpOrHostname::Validate(const char* value) {
    if (!IsWholeDomain(value) && !ParseIpv4Address(value, nullptr) && !IsWholeLabel(value)) Refuse(*this, value);
}

void CMEmailAddress::Validate(const char* value) {
    if (!IsValidMailbox(value)) Refuse(*this, value);
}

void CMDomainOrMail::Validate(const char* value) {
    if (!IsWholeDomain(value) && !IsValidMailbox(value)) Refuse(*this, value);
}

void CMFileExtension::Validate(const char* value) {
    if (HasAny(value, "?<>|\"")) Refuse(*this, value);
}

void CMPath::SetFromJson(const WebApi::JsonValueRef& ref) {
    const WebApi::JsonValue& value = ref.Value();
    // Must come before the base call, which would otherwise get to handle the empty text and could
    // fill in the node's default.
    if (value.IsString() && value.GetStringLength() == 0) ThrowMandatory();
    NodeString::SetFromJson(ref);
}

void CMPath::Validate(const char* value) {
    if (HasAny(value, kPathCharacters)) Refuse(*this, value);
    FString messages;
    // The messages are only collected because the call wants a place for them; the client gets the
    // rejected path, not the reason.
    if (!CheckConfigPath(messages, value, GetName())) Refuse(*this, value);
}

void CMFileName::Validate(const char* value) {
    if (!IsFileMask(value)) Refuse(*this, value);
}

void CMBranding::Validate(const char* value) {
    if (HasAny(value, " ") || !IsFileName(value)) Refuse(*this, value);
}

void CMDatacollectorFormFieldKey::Validate(const char* value) {
    // The compare is case-sensitive, so "Email" is accepted as a key.
    if (strcmp(value, "email") == 0 || HasAny(value, " ") || !IsFileName(value)) Refuse(*this, value);
}

void CMTimespan::Validate(const char* value) {
    const char* p = value;
    // The two clocks are not compared with each other, so "22:00-6:00" passes. The || chain stops
    // at the first mismatch, which keeps p from being read after it has stepped over the
    // terminator.
    if (!ReadClock(p) || *p++ != '-' || !ReadClock(p) || *p != 0) Refuse(*this, value);
}

void CMDate::Validate(const char* value) {
    if (!IsDate(value)) Refuse(*this, value);
}

void CMTime::Validate(const char* value) {
    const char* p = value;
    if (!ReadClock(p) || *p != 0) Refuse(*this, value);
}

void CMPassword::SetFromJson(const WebApi::JsonValueRef& value) {
    const WebApi::JsonValue& json = value.Value();
    // The mask means "unchanged": the stored password becomes the pending value and the base
    // handling is skipped, so the mask itself never gets stored through this path.
    if (json.IsString() && strcmp(json.GetString(), kMaskedPassword) == 0) {
        WebApi::Request().pendingValue.AssignFString(GetValueText());
        return;
    }
    NodeString::SetFromJson(value);
}

void CMPassword::WriteJson(WebApi::JsonValue& out) {
    FString_G stored = GetValueText();
    // An empty password goes out as the base class writes it, which lets a client tell "none set"
    // from "set but hidden".
    if (stored.IsEmpty()) {
        NodeString::WriteJson(out);
        return;
    }
    out.SetString(kMaskedPassword, static_cast<u32>(strlen(kMaskedPassword)));
}

void CMPassword::Validate(const char* value) {
    size_t length = strlen(value);
    // Refuse gets the mask in place of the value, because its parameter ends up in the exception.
    // The limits count bytes, so a UTF-8 character may use up several.
    if (length < 3 || length > 32) Refuse(*this, kMaskedPassword);
}

void CMSpamLevel::Validate(const char* value) {
    double level = 0;
    if (!ReadDecimal(value, &level) || level < 0 || level > 10) Refuse(*this, value);
}

void CMDataSizeWithUnit::Validate(const char* value) {
    if (!IsDataSize(value)) Refuse(*this, value);
}

void CMFile::SetValueText(const char* text) {
    const char* equals = text ? strchr(text, '=') : nullptr;
    // Text without "=", or with "=" in front, is stored whole, and so is null passed on.
    // "*.exe=any" is cut to "*.exe".
    if (equals == nullptr || equals == text) {
        NodeString::SetValueText(text);
        return;
    }
    FString_G mask;
    mask.Append(text, static_cast<u32>(equals - text));
    NodeString::SetValueText(mask.CStr());
}

void CMFile::SetFromJson(const WebApi::JsonValueRef& ref) {
    const WebApi::JsonValue& value = ref.Value();
    if (!value.IsString()) ref.ThrowWrongType("String");
    const char* text = value.GetString();
    // A JSON string may hold a NUL in the middle; strlen then stops short of the JSON length, and
    // the text is refused rather than silently cut.
    if (strlen(text) != value.GetStringLength() || HasAny(text, "\r\n<>|\""))
        throw WebApi::Exception(WebApi::Result::ValidationFailed, "", GetName(), text);
    SetFromString(text);  // the default for an empty text, then SetValueText
    FString_G stored = GetValueText();
    // The type given by the client is not kept: "*.exe=foo" is stored as "*.exe" and becomes
    // pending as "*.exe=any". A text that starts with "=" still has its "=" here and gets nothing
    // appended.
    if (strchr(stored.CStr(), '=') == nullptr) stored.AppendCString("=any");
    WebApi::Request().pendingValue.SetCStr(stored.CStr());
}

}  // namespace ConfModel
