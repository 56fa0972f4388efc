#pragma once
// The base of every node of the web API tree. The HTTP layer walks the path
// after "/api" by child names and calls one of the four request operations
// on the node it reaches. A node owns its children (deleted in index order
// with it), its texts and its list of protected child names; the parent
// link is a plain back link.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "webapi/nodes/NodeInterfaces.h"
#include "webapi/nodes/OwnedPtrArray.h"

namespace WebApi {

class Node {
public:
    Node() = default;
    virtual ~Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // First direct child whose name equals name without regard to ASCII
    // case; null when none does.
    virtual Node* FindChild(const char* name);
    // The request operations; here each throws MethodNotAllowed with the
    // method word and the node's name.
    virtual void Get(Response& response);
    virtual Response Post(const RequestBody& body, const char* contentType);
    virtual Response Delete(const char* childName);
    virtual Response Put(const char* childName, const RequestBody& body, const char* contentType);
    // The yes/no query of the HTTP layer; false in every class so far.
    virtual bool IsDynamic() const { return false; }
    virtual void SetName(const char* name);
    virtual FString_G GetValueText() const;
    virtual void SetValueText(const char* text);
    // Text from the configuration: stored through SetValueText here.
    virtual void SetFromString(const char* text);
    // Does this node (or one below it) refer to node? False here.
    virtual bool References(const Node* node);

    // Adds child as the last child (the node takes ownership and becomes
    // its parent); returns its index.
    u64 AddChild(Node* child);
    // A plain node named name, appended to parent's children; returns it.
    static Node* AddNamedChild(Node* parent, const char* name);
    // Index + 1 of the first child named name (any case), 0 when none.
    u64 FindChildIndex(const char* name) const;
    // Deletes the child at index; false past the count.
    bool RemoveChildAt(u64 index);
    // Takes the child at index out without deleting it (caller owns it).
    Node* DetachChildAt(u64 index);
    u64 ChildCount() const { return m_children.Count(); }
    Node* ChildAt(u64 index) const { return m_children.At(index); }

    Node* Parent() const { return m_parent; }
    // The node's own name.
    const FString_G& Name() const { return m_name; }
    // The node's name, or its parent's name when its own is empty.
    const char* GetName() const;

    // Protected child names: never deleted by a list DELETE.
    void AddProtectedName(const char* name);
    bool IsProtectedName(const char* name) const;

    bool IsRequired() const { return m_required; }
    // Lists that may be empty are made optional by their owner.
    void SetRequired(bool required) { m_required = required; }

protected:
    // Throws MethodNotAllowed with the method word and the node's name.
    [[noreturn]] void RefuseMethod(const char* method) const;

    Node* m_parent = nullptr;
    FString_G m_name;
    FString_G m_valueText;
    CMyStringListT m_protectedNames;
    i32 m_integerValue = 0;
    bool m_required = true;
    OwnedPtrArray<Node> m_children{16};
};

// Compares two names without regard to ASCII case.
bool SameName(const char* a, const char* b);

}  // namespace WebApi
