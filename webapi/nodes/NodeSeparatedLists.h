#pragma once
// Lists of values of one element type, bound to the configuration text in
// one of two forms:
// - character-separated: one key whose value holds every element, separated
//   by a comma or a blank; written back with one Set of that key;
// - newline-separated: one section whose lines each hold one element (the
//   line's key); written back with one ReplaceUniqueList of that section.
// In JSON every such list is an array of its elements. The list keeps one
// child node per element, so each element is parsed, validated and rendered
// by its own type; the elements have no names, so messages about an element
// name the list. A JSON change that gives the elements the list already
// holds writes nothing, so the text keeps its own spelling of the list.

#include <type_traits>

#include "webapi/nodes/NodeConf.h"
#include "webapi/nodes/NodePrimitive.h"

namespace WebApi {

// The base of the separated lists: the elements and their JSON array.
class NodeObjectListOfUnsortedValues : public NodeConf {
public:
    enum class ElementKind { Value, Keyword, Container };

    // A JSON array with each element's own JSON, in element order.
    void WriteJson(JsonValue& out) override;

protected:
    // A new element of the list's type, not yet in the list.
    virtual NodeConf* NewElement() const = 0;
    virtual ElementKind Kind() const = 0;
    // NewElement appended to the children (a reference element gets the
    // target section "REPORTS" first); owned by the list.
    NodeConf* AppendElement();
    void DeleteElements();
    // The elements' texts joined with separator (each element's value text).
    FString_G JoinElements(char separator) const;

    // The elements' joined texts as the text holds them now: what the last
    // load read, or what the last JSON change stored.
    FString_G m_stored;
};

// Elements separated by one character in the value of one key.
class NodeCharacterSeparatedListBase : public NodeObjectListOfUnsortedValues {
public:
    explicit NodeCharacterSeparatedListBase(char separator) : m_separator(separator) {}

    // No element is reachable by a request path.
    Node* FindChild(const char*) override { return nullptr; }
    // The elements' texts joined with the separator.
    FString_G GetValueText() const override;
    // Rebuilds the elements from the key's value: split at the separator
    // (blanks around a token cut, a token in double quotes keeps its
    // separators), the second of two tokens equal without regard to case
    // dropped, empty tokens skipped. A keyword list skips a word that is no
    // keyword, reports it in the web API log and keeps loading. No element is
    // validated.
    void Load() override;
    // SetFromJson, then a Set of the key with the pending value text (also
    // when empty); nothing when the elements did not change.
    void ApplyJson(const JsonValue& value) override;
    // Needs a JSON array (WrongInputType, name, "Array"); an empty array on a
    // required list is MandatoryFieldMissing. Each array value goes through
    // a new element's SetFromJson (its checks and errors); an element whose
    // text holds the separator is refused with ValidationFailed (the next
    // load would split it). The pending value text becomes the joined
    // texts, or stays empty when they equal the stored ones.
    void SetFromJson(const JsonValueRef& value) override;

    // Replaces the elements by those of a packed value, split and checked
    // as a load splits the key's value (for classes that read the list from
    // a longer line of their own).
    void SetElementsFromText(const char* value);

    // The words the last load skipped because they are no keywords.
    const CMyStringListT& SkippedWords() const { return m_skipped; }
    char Separator() const { return m_separator; }

protected:
    // Splits value and appends its elements (after the ones already there).
    void LoadTokens(const char* value);
    // True when the last SetFromJson gave the stored elements again.
    bool Unchanged() const { return m_unchanged; }

private:
    char m_separator;
    bool m_unchanged = false;
    CMyStringListT m_skipped;
};

// What a list does with its element type T.
template <class T>
constexpr NodeObjectListOfUnsortedValues::ElementKind ElementKindOf() {
    if constexpr (std::is_base_of_v<NodeEnum, T>)
        return NodeObjectListOfUnsortedValues::ElementKind::Keyword;
    else if constexpr (std::is_base_of_v<NodePrimitive, T>)
        return NodeObjectListOfUnsortedValues::ElementKind::Value;
    else
        return NodeObjectListOfUnsortedValues::ElementKind::Container;
}

// Gives a list base its element type T.
template <class Base, class T>
class NodeListOf : public Base {
public:
    using Base::Base;

protected:
    NodeConf* NewElement() const override { return new T(); }
    NodeObjectListOfUnsortedValues::ElementKind Kind() const override { return ElementKindOf<T>(); }
};

template <class T, char kSeparator>
class NodeCharacterSeparatedList : public NodeListOf<NodeCharacterSeparatedListBase, T> {
public:
    NodeCharacterSeparatedList() : NodeListOf<NodeCharacterSeparatedListBase, T>(kSeparator) {}
};

template <class T>
class NodeCommaSeparatedList : public NodeCharacterSeparatedList<T, ','> {};

template <class T>
class NodeBlankSeparatedList : public NodeCharacterSeparatedList<T, ' '> {};

// The listening addresses of a service. Besides its own key it reads the
// older keys of its parent's section: P_ADDR, P_PORT and P_ALTERNATE_PORTS,
// where P is the parent's configuration path up to its first "_"
// (HTTP_PROXY: HTTP).
class NodeCommaSeparatedListenerBase : public NodeCharacterSeparatedListBase {
public:
    NodeCommaSeparatedListenerBase() : NodeCharacterSeparatedListBase(',') {}
    // The comma list's load, then one element per port of P_PORT and
    // P_ALTERNATE_PORTS (split at blanks, commas and semicolons, duplicates
    // dropped): the port with P_ADDR (default "0.0.0.0") and ":" in front,
    // or as it stands when it holds ":".
    void Load() override;
    // A change removes the lines P_PORT and P_ALTERNATE_PORTS (P_ADDR
    // stays), so that afterwards the list's own key holds every address and
    // no emptied port key is left behind.
    void SetFromJson(const JsonValueRef& value) override;
    // P, or "" when the parent's path has no "_" after its first character.
    FString_G OlderKeyPrefix() const;
};

template <class T>
class NodeCommaSeparatedList_Listener : public NodeListOf<NodeCommaSeparatedListenerBase, T> {};

// One element per line of the section at the list's configuration path.
class NodeNewlineSeparatedListBase : public NodeObjectListOfUnsortedValues {
public:
    // Rebuilds the elements from the keys of the section's value lines (a
    // quoted key without its quotes), in text order; comments and
    // sub-sections give nothing. No check, no duplicate removal.
    void Load() override;
    // SetFromJson only: the ReplaceUniqueList it queues is the whole change.
    void ApplyJson(const JsonValue& value) override;
    // Needs a JSON array (WrongInputType, name, "Array"; no required check).
    // Queues one ReplaceUniqueList of the section with each element's text:
    // lines given again stay, the others are removed, new ones are added.
    // Nothing is queued when the elements did not change. The pending value
    // text is left empty.
    void SetFromJson(const JsonValueRef& value) override;
};

template <class T>
class NodeNewlineSeparatedList : public NodeListOf<NodeNewlineSeparatedListBase, T> {};

// A newline list whose older form numbers its lines ("000 pattern"). A load
// that finds the numbered form loads the patterns and leaves the session's
// text as it is; a change of the list writes the bare patterns.
class NodeNewlineSeparatedListRemoveOrderBase : public NodeNewlineSeparatedListBase {
public:
    // Lines of three digits without a value, and unnumbered lines, are left
    // as they are.
    void Load() override;
};

template <class T>
class NodeNewlineSeparatedList_RemoveOrder : public NodeListOf<NodeNewlineSeparatedListRemoveOrderBase, T> {};

}  // namespace WebApi
