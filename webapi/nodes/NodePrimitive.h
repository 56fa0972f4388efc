#pragma once
// The value nodes: one configuration line holding a key and its value.
// Text read from the configuration is taken as it stands (keyword nodes
// replace an unknown keyword by their default); values from JSON are
// checked for their JSON type, the required rule and the class's Validate
// before they are stored, so an invalid value never reaches the node.

#include "webapi/nodes/NodeConf.h"

namespace WebApi {

class NodePrimitive : public NodeConf {
public:
    // Value nodes are reached only through their container: GET and POST
    // throw MethodNotAllowed with the method and the configuration path.
    void Get(Response& response) override;
    Response Post(const RequestBody& body, const char* contentType) override;
    // LoadFrom(GetSectionPath()).
    void Load() override;
    // SetFromJson, then always a Set of the configuration path with the
    // pending value text, also when that text is empty.
    void ApplyJson(const JsonValue& value) override;
    // Reads the value at the section path, or the default when absent.
    virtual void LoadFrom(const char* sectionPath) = 0;
    // The value as the configuration text writes it.
    virtual FString_G ConfigText() const { return GetValueText(); }

protected:
    // A non-empty text becomes the pending value text: true (validate). An
    // empty one empties it: false when the node is optional, and
    // MandatoryFieldMissing when it is required.
    bool CheckValueText(const char* text);
    [[noreturn]] void ThrowMandatory() const;
};

class NodeString : public NodePrimitive {
public:
    // Null empties the default and makes the node required; any other
    // text (also "") is the default and makes it optional.
    void SetDefault(const char* text);
    const FString_G& Default() const { return m_default; }

    // Empty takes the default; an empty result on a required node throws
    // MandatoryFieldMissing.
    void SetFromString(const char* text) override;
    // The longest value a text node takes: with its key and indentation it
    // must fit one configuration line (8191 characters).
    static constexpr u32 kMaxValueLength = 8000;

    // Needs a JSON string (WrongInputType, name, "String"); a text holding
    // CR, LF or NUL, or longer than kMaxValueLength, is refused with
    // ValidationFailed (it would break the configuration's line
    // structure).
    void SetFromJson(const JsonValueRef& value) override;
    // Found: stored as it stands; absent: the default.
    void LoadFrom(const char* sectionPath) override;
    virtual void Validate(const char* value) = 0;
    void WriteJson(JsonValue& out) override;

private:
    FString_G m_default;
};

class NodeInteger : public NodePrimitive {
public:
    // The two boundaries of the 32-bit range mark "no value".
    static constexpr i32 kNoValueHigh = 2147483647;
    static constexpr i32 kNoValueLow = -2147483647 - 1;

    void SetDefault(i32 value);
    i32 Default() const { return m_default; }
    i32 Value() const { return m_integerValue; }
    // The value as a signed decimal number ("%d").
    FString_G GetValueText() const override;

    // Empty takes the default; otherwise the decimal reading of the text
    // (leading "-", stops at the first other character, digits after "."
    // ignored). A required node whose value is a "no value" mark throws
    // MandatoryFieldMissing.
    void SetFromString(const char* text) override;
    // Needs a JSON number that fits a signed 32-bit integer (WrongInputType,
    // name, "Int").
    void SetFromJson(const JsonValueRef& value) override;
    // Found: as SetFromString; absent (or empty): the default.
    void LoadFrom(const char* sectionPath) override;
    virtual void Validate(i32 value) = 0;
    void WriteJson(JsonValue& out) override;

private:
    i32 m_default = 0;
};

class NodeBoolean : public NodePrimitive {
public:
    void SetDefault(bool value);
    bool Default() const { return m_default; }
    bool Value() const { return m_value; }
    // "yes" or "no".
    FString_G ConfigText() const override;

    // Empty takes the default; otherwise true exactly for "yes", "true" or
    // "1" in any case.
    void SetFromString(const char* text) override;
    // Needs JSON true or false (WrongInputType, name, "Bool"); written as
    // "yes" or "no".
    void SetFromJson(const JsonValueRef& value) override;
    // SetFromString of the text, "" when absent.
    void LoadFrom(const char* sectionPath) override;
    virtual void Validate(bool value) = 0;
    void WriteJson(JsonValue& out) override;

private:
    bool m_default = false;
    bool m_value = false;
};

// A text restricted to the keywords of the class.
class NodeEnum : public NodeString {
public:
    // A non-empty keyword is stored; any other text stores the default.
    void SetFromString(const char* text) override;
    // Found: SetFromString of the text; absent: of the default.
    void LoadFrom(const char* sectionPath) override;
    // True when text is empty or one of the class's keywords (any case).
    virtual bool IsKeyword(const char* text) const = 0;
};

// The name of an entry of another list; the target section is the
// configuration section that holds that list.
class NodeObjectRefBase : public NodeString {
public:
    // Null or "" empties it.
    void SetTargetSection(const char* text) { m_target.SetCStr(text); }
    const FString_G& TargetSection() const { return m_target; }

    // Found: SetFromString of the text; absent: the value stays.
    void LoadFrom(const char* sectionPath) override;
    // True when target section, "/" and the value name node's configuration
    // path (any case); otherwise the children are asked.
    bool References(const Node* node) override;
    // The target section must hold a section of that name (compared as
    // text, any case; never as a pattern), else ReferenceNotResolved with
    // the name and the target section.
    void Validate(const char* value) override;

private:
    FString_G m_target;
};

// A reference to an entry whose node class is T.
template <class T>
class NodeObjectRef : public NodeObjectRefBase {};

}  // namespace WebApi
