#pragma once
// The value classes of the configuration model that check a new value from
// JSON before it is stored (Validate). A failed check throws ValidationFailed
// with the node's name (its list's name for a list element) and the rejected
// value; a password is never shown, its parameter is masked. Text read from
// the configuration is stored without a check. Every check reads the whole
// text strictly: nothing may follow the value, numbers are digits only.

#include "webapi/nodes/NodePrimitive.h"

namespace ConfModel {

// The parameter that stands for a rejected password in error answers.
extern const char* const kMaskedPassword;

// ---- Integers (a negative number always fails) ----

// Simultaneous connections: 0 to 10000.
class CMMaxConnections : public WebApi::NodeInteger {
public:
    void Validate(i32 value) override;
};
// A TCP port: 1 to 65535.
class CMPort : public WebApi::NodeInteger {
public:
    void Validate(i32 value) override;
};
// A day of the month: 1 to 31.
class CMDaysOfMonth : public WebApi::NodeInteger {
public:
    void Validate(i32 value) override;
};

// ---- Addresses ----

// A dotted IPv4 address, alone or with a mask as CMSubnet (network groups
// hold networks as well as hosts).
class CMIpAddress : public WebApi::NodeString {
public:
    void Validate(const char* value) override;
};
// A dotted IPv4 address, alone or with "/" and a prefix length (0-32) or a
// contiguous dotted mask.
class CMSubnet : public WebApi::NodeString {
public:
    void Validate(const char* value) override;
};
// A dotted IPv4 address, ":" and a port 1-65535 written in digits only.
class CMIpWithPort : public WebApi::NodeString {
public:
    // Text from the configuration: as every text node, then a value without
    // ":" gets "0.0.0.0:" in front (a configured port 8080 listens on every
    // address).
    void SetFromString(const char* text) override;
    void Validate(const char* value) override;
};
// Only characters that a URI may hold (RFC 3986 unreserved, reserved, "%").
class CMURL : public WebApi::NodeString {
public:
    void Validate(const char* value) override;
};
// A domain name of at least two labels.
class CMDomain : public WebApi::NodeString {
public:
    void Validate(const char* value) override;
};
// A domain name, a dotted IPv4 address or a single host-name label.
class CMIpOrHostname : public WebApi::NodeString {
public:
    void Validate(const char* value) override;
};
// A mail address: local part, "@", domain, nothing after it.
class CMEmailAddress : public WebApi::NodeString {
public:
    void Validate(const char* value) override;
};
// A domain name or a mail address.
class CMDomainOrMail : public WebApi::NodeString {
public:
    void Validate(const char* value) override;
};

// ---- Names and paths ----

// No "?", "<", ">", "|" or double quote.
class CMFileExtension : public WebApi::NodeString {
public:
    void Validate(const char* value) override;
};
// A directory or file the service writes to: none of "?", "<", ">", "|",
// "*" and the double quote, no "..", and (once the service has set its
// installation directory) a place inside the installation directory. An
// empty value from JSON is refused (MandatoryFieldMissing) even where the
// node has a default: the service refuses to run without the path.
class CMPath : public WebApi::NodeString {
public:
    void SetFromJson(const WebApi::JsonValueRef& value) override;
    void Validate(const char* value) override;
};
// A file name or mask: no ":", "\\", "/", "<", ">", "|" or double quote.
// The wildcards "*" and "?" are allowed: the attachment filter's lists hold
// masks such as "*.exe".
class CMFileName : public WebApi::NodeString {
public:
    void Validate(const char* value) override;
};
// No blank, no wildcard, and the rule of CMFileName.
class CMBranding : public WebApi::NodeString {
public:
    void Validate(const char* value) override;
};
// Not exactly "email" (that field is always there), no blank, no wildcard,
// and the rule of CMFileName.
class CMDatacollectorFormFieldKey : public WebApi::NodeString {
public:
    void Validate(const char* value) override;
};

// ---- Times and sizes ----

// "h:mm-h:mm": hours 0-23, minutes 0-59, one or two digits each; the start
// may lie after the end (a range over midnight).
class CMTimespan : public WebApi::NodeString {
public:
    void Validate(const char* value) override;
};
// "yyyy-mm-dd" of a real calendar day from 1970-01-01 to 2050-12-31.
class CMDate : public WebApi::NodeString {
public:
    void Validate(const char* value) override;
};
// "h:mm": hour 0-23, minute 0-59.
class CMTime : public WebApi::NodeString {
public:
    void Validate(const char* value) override;
};
// 3 to 32 bytes; any bytes. A secret: a GET shows a stored password as the
// mask, and the mask written back keeps the stored password.
class CMPassword : public WebApi::NodeString {
public:
    void SetFromJson(const WebApi::JsonValueRef& value) override;
    void Validate(const char* value) override;
    void WriteJson(WebApi::JsonValue& out) override;
};
// A decimal number (optional "-", digits, optionally "." and digits) from
// 0 to 10.
class CMSpamLevel : public WebApi::NodeString {
public:
    void Validate(const char* value) override;
};
// Digits and one unit letter k, m or g (any case); at most 1023 GiB.
class CMDataSizeWithUnit : public WebApi::NodeString {
public:
    void Validate(const char* value) override;
};

// A file mask of a file list. In the text an entry reads "mask=type"; the
// node holds the mask, and JSON writes the entry as the mask and "=any".
class CMFile : public WebApi::NodeString {
public:
    // Stores the text; a "=" at position 1 or later cuts it there.
    void SetValueText(const char* text) override;
    // Needs a JSON string (WrongInputType, name, "String"); an empty one
    // takes the default (MandatoryFieldMissing when required without one).
    // A mask holding "<", ">", "|" or the double quote is refused
    // (ValidationFailed). The pending value is the stored mask and "=any".
    void SetFromJson(const WebApi::JsonValueRef& value) override;
    void Validate(const char*) override {}
};

}  // namespace ConfModel
