#pragma once
// The nodes of an access-control graph. The "access" configuration section
// is compiled once per configuration snapshot into a graph of these nodes
// (AclBuilder.h); sessions walk it with their own AccessControlContext. A
// node is immutable once the graph is built; lists, permission sets, outcome
// chains and the end-of-list node are shared, so the graph is a directed
// acyclic graph. Destroying the root collects every node once (however many
// paths lead to it) and deletes it.

#include "core/containers/CMyHashTable.h"
#include "core/winport/WinTypes.h"

class AccessControlContext;

namespace FAccessControl {

class ACLobject;
struct PermissionSettings;

// The nodes reachable from a root, each once. Collection is iterative (a
// work list, not recursion), so a chain of any length never exhausts a
// worker thread's stack.
class CollectSet {
public:
    CollectSet();
    ~CollectSet();
    CollectSet(const CollectSet&) = delete;
    CollectSet& operator=(const CollectSet&) = delete;

    // Adds node (null is ignored) unless it is already in the set; a new
    // node waits on the work list for its own Collect. Throws FX_NoMem.
    void Visit(ACLobject* node);
    // Runs Collect on waiting nodes until none is left.
    void Drain();
    // Deletes every node of the set and empties it.
    void DeleteAll();
    u64 GetCount() const { return m_seen.GetCount(); }

private:
    CMyHashTable m_seen;
    ACLobject** m_pending = nullptr;
    u64 m_pendingCount = 0;
    u64 m_pendingCapacity = 0;
};

class ACLobject {
public:
    ACLobject();
    virtual ~ACLobject();
    ACLobject(const ACLobject&) = delete;
    ACLobject& operator=(const ACLobject&) = delete;

    // Visits every node this node points to (next, sub-chains, outcomes ...).
    virtual void Collect(CollectSet& set) { set.Visit(next); }
    // One evaluation step on the context (see AccessControlContext.h).
    virtual void Evaluate(AccessControlContext& context) = 0;
    // What kind of fact a criterion looks at.
    virtual bool NeedsDestination() const { return false; }
    virtual bool NeedsCategory() const { return false; }
    virtual bool NeedsCountry() const { return false; }
    virtual bool NeedsContinent() const { return false; }
    virtual bool NeedsFileInfo() const { return false; }
    virtual bool IsPermissionSet() const { return false; }
    virtual bool IsCheck() const { return false; }
    virtual const PermissionSettings* GetPermissionSettings() const { return nullptr; }
    // Node families that the rule-skipping steps step over.
    virtual bool IsNetworkCondition() const { return false; }
    virtual bool IsSkipCondition() const { return false; }

    // Nodes constructed and not yet destroyed, in the whole process.
    static i32 GetLiveCount();

    ACLobject* next = nullptr;
};

// Holds the first node of the network-rule chain in next; deleting it
// deletes the whole graph.
class RootObject : public ACLobject {
public:
    explicit RootObject(ACLobject* first) { next = first; }
    ~RootObject() override;
    void Evaluate(AccessControlContext&) override {}
};

// The shared terminator of criterion lists and netgroups: no match.
class EndOfList : public ACLobject {
public:
    void Evaluate(AccessControlContext& context) override;
};

// The nodes constructed on this thread while a registry is installed, and
// not yet destroyed. A graph build installs one, so that a failed build can
// delete everything it made, linked or not.
class NodeRegistry {
public:
    NodeRegistry();
    // Uninstalls itself; the nodes still registered are not deleted.
    ~NodeRegistry();
    NodeRegistry(const NodeRegistry&) = delete;
    NodeRegistry& operator=(const NodeRegistry&) = delete;

    // Installs this registry on the calling thread (one at a time).
    void Install();
    void Uninstall();
    // Deletes every registered node and empties the registry.
    void DeleteAll();
    // Forgets the nodes without deleting them (a finished graph owns them).
    void Forget() { m_nodes.RemoveAll(); }
    u64 GetCount() const { return m_nodes.GetCount(); }

private:
    friend class ACLobject;
    CMyHashTable m_nodes;
};

}  // namespace FAccessControl
