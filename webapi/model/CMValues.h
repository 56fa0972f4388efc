#pragma once
// The value classes of the configuration model whose Validate accepts every
// value. The classes with validators and keyword sets build on the same
// kinds (NodeString, NodeInteger, NodeBoolean, NodeEnum).

#include "webapi/nodes/NodePrimitive.h"

namespace ConfModel {

// A yes/no value.
class CMFlag : public WebApi::NodeBoolean {
public:
    void Validate(bool) override {}
};

// Any integer.
class CMInteger : public WebApi::NodeInteger {
public:
    void Validate(i32) override {}
};

// Free text (one line: the framework refuses CR, LF and NUL).
class CMString : public WebApi::NodeString {
public:
    void Validate(const char*) override {}
};

// A report's free text (title, text above, text below). The configuration
// writes texts with blanks in double quotes, which are not part of the
// text: the report pages drop them, and so does the load here.
class CMReportText : public CMString {
public:
    void LoadFrom(const char* sectionPath) override;
    // A text saved unchanged keeps the quotes the file writes it with.
    void SetFromJson(const WebApi::JsonValueRef& value) override;
};

}  // namespace ConfModel
