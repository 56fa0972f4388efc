#pragma once
// The base of the lists whose elements are nodes: PUT adds or replaces an
// element, DELETE removes one. The list kinds (sections, value lines) build
// on it with CreateElement and, for value lines, their own way of removing
// an element from the text.

#include "webapi/nodes/NodeContainer.h"

namespace WebApi {

class NodeObjectListBase : public NodeObject {
public:
    // Longest element name a PUT accepts.
    static constexpr u32 kMaxElementName = 128;

    // Removes the element name:
    // - an account without the write right: ConfigurationNotApplied;
    // - a protected name (any case): ObjectMustNotBeDeleted, the name;
    // - no such element: NotFound, the name;
    // - an element that a reference of the model names: ObjectIsReferenced,
    //   the element's name;
    // - else its removal is queued and applied to the request's text, and
    //   the element leaves the list. Answers "Ok".
    Response Delete(const char* childName) override;
    // Adds the element name, or replaces the values of an existing one, from
    // the JSON body (refused first to an account without the write right:
    // ConfigurationNotApplied). A new name must be 1 to 128 characters
    // without "<", ">", '"', "\\" and "/" (ValidationFailed, "name", the
    // name). The element's values are applied by its own change; then the
    // list's own operations (CreateSection of a new element's section). On
    // failure a new element leaves the list again and the text keeps what it
    // held.
    Response Put(const char* childName, const RequestBody& body, const char* contentType) override;

    // Splits text at "," and protects every piece from deletion.
    void SetProtectedNames(const char* text);

    // Called after the elements changed; does nothing here.
    virtual void ElementsChanged() {}
    // True when each element is one value line of the list's section (the
    // element's change leaves its line as the pending value).
    virtual bool ElementsAreValueLines() const { return false; }
    // A new element named name, not yet in the list (the caller adds it);
    // null when none can be made (NoObjectCreated).
    virtual NodeConf* CreateElement(const char* name) = 0;

protected:
    // Queues what a new element needs in the text: CreateSection of its
    // configuration path.
    virtual void QueueElementCreation(NodeConf& element);
    // Queues the removal of element from the text: DeleteSection of its
    // configuration path.
    virtual void QueueElementRemoval(NodeConf& element);
};

// True when name may name a list element (see Put).
bool IsValidElementName(const char* name);

}  // namespace WebApi
