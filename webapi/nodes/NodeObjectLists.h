#pragma once
// Lists of named entries, each a node of the element type T:
// - section lists: each entry is one section below the list's section, named
//   by it (without the element type's name prefix);
// - value lists: each entry is one value line of the list's section; the
//   line's key names it and the rest of the line holds its fields.
// GET gives a JSON object with one member per entry; PUT of a new name
// creates an entry and DELETE removes one (NodeObjectListBase); a JSON object
// given to the list updates section entries by name, and replaces all value
// entries in the order of their names.

#include "webapi/nodes/NodeObjectListBase.h"

namespace WebApi {

// A new entry of type T named name (a NodeObject strips its prefix), whose
// value text is name as given; not yet in any list. The constructor of T
// builds its children and defaults.
template <class T>
T* NewListElement(const char* name) {
    T* element = new T();
    element->SetName(name);
    element->SetValueText(name);
    return element;
}

namespace detail {
// The shared steps of the list kinds.
void LoadSectionEntries(NodeObjectListBase& list);
void LoadValueEntries(NodeObjectListBase& list);
void ApplySectionEntries(NodeObjectListBase& list, const JsonValueRef& value);
void ReplaceValueEntries(NodeObjectListBase& list, const JsonValueRef& value);
void QueueValueRemoval(NodeConf& element);
}  // namespace detail

// A list that neither loads nor takes JSON by itself.
template <class T>
class NodeObjectListVirtual : public NodeObjectListBase {
public:
    void Load() override {}
    void SetFromJson(const JsonValueRef&) override {}
    NodeConf* CreateElement(const char* name) override { return NewListElement<T>(name); }
};

enum class ObjectListKind { Sections, Values };

template <class T, ObjectListKind K>
class NodeObjectList : public NodeObjectListVirtual<T> {
public:
    // Deletes the entries and builds one per sub-section (section lists:
    // those whose names match the list's value text, "*" when empty) or per
    // value line (value lists: comments and empty keys skipped), in text
    // order; each entry then loads its own section or line. Names get no
    // check on load.
    void Load() override {
        if constexpr (K == ObjectListKind::Sections)
            detail::LoadSectionEntries(*this);
        else
            detail::LoadValueEntries(*this);
    }
};

template <class T>
class NodeObjectListOfSections : public NodeObjectList<T, ObjectListKind::Sections> {
public:
    // Needs a JSON object (WrongInputType, name, "Object"). Each member goes
    // to the entry of its name (any case); a new name creates the entry and
    // its section (a name that no entry may have: ValidationFailed, "name",
    // the name). Entries the object does not name stay as they are.
    void SetFromJson(const JsonValueRef& value) override { detail::ApplySectionEntries(*this, value); }
};

template <class T>
class NodeObjectListOfValues : public NodeObjectList<T, ObjectListKind::Values> {
public:
    // The object gives the whole new list: queues one ReplaceOrderedList of
    // the section, then (needs a JSON object: WrongInputType, name,
    // "Object") makes one entry per member name in ascending order of the
    // names (any case) and adds each entry's line value. Two members whose
    // names differ only in case are refused (ValidationFailed, "name", the
    // second name): the text could hold only one of them. An entry whose
    // line value comes out empty stays in the model without a line.
    void SetFromJson(const JsonValueRef& value) override { detail::ReplaceValueEntries(*this, value); }
    bool ElementsAreValueLines() const override { return true; }

protected:
    // An entry is a line: nothing to create; its removal removes the line.
    void QueueElementCreation(NodeConf&) override {}
    void QueueElementRemoval(NodeConf& element) override { detail::QueueValueRemoval(element); }
};

}  // namespace WebApi
