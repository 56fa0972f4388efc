#pragma once
// Network rules: address conditions, per-rule settings and the actions that
// grant a permission set, deny, authenticate or show a lock page. A rule is
// [router condition] address condition [settings] action; a condition that
// fails at the top level skips its rule; the first rule whose action
// succeeds decides.

#include "access/acl/ACLobject.h"
#include "access/acl/DataCollectorForm.h"
#include "access/acl/PermissionNodes.h"
#include "core/containers/CMyHashTable.h"
#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"

struct ResponseTextSet;

namespace FAccessControl {

class NetworkCondition : public ACLobject {
public:
    bool IsNetworkCondition() const override { return true; }

protected:
    // Moves past the rule's remaining conditions, settings and action.
    static void SkipRule(AccessControlContext& context, ACLobject* from);
};

class IPmask : public NetworkCondition {
public:
    IPmask(u32 address, u32 mask) : address(address), mask(mask) {}
    void Evaluate(AccessControlContext& context) override;
    bool Holds(u32 a) const { return ((a ^ address) & mask) == 0; }
    u32 address;  // host order
    u32 mask;
};

// The router address of a connection has no source yet (front end, WCCP):
// this condition holds for no connection. Inside a group it also passes
// over the address condition it guards, so a member with a router part
// never matches on its address alone.
class IPmaskRouter : public IPmask {
public:
    using IPmask::IPmask;
    void Evaluate(AccessControlContext& context) override;
};

class IPgroup : public NetworkCondition {
public:
    void Collect(CollectSet& set) override {
        set.Visit(next);
        set.Visit(members);
    }
    void Evaluate(AccessControlContext& context) override;
    ACLobject* members = nullptr;
};

class NetworkSettings : public ACLobject {
public:
    void Evaluate(AccessControlContext& context) override;
    const ResponseTextSet* textSet = nullptr;  // null: keep the context's
    bool useSid = false;
};

// A user's groups in priority order.
class GroupPriority : public ACLobject {
public:
    ~GroupPriority() override;
    void Evaluate(AccessControlContext&) override {}
    // Adds a group (lower-cased by the caller) with its priority.
    void Add(const char* name, i32 priority);
    // Sorts the item array by name; called once after the last Add.
    void Finish();
    // The group's priority; 2147483647 when unknown.
    i32 PriorityOf(const char* lowerName) const;
    // Lower-cases every group of the list and sorts it by priority.
    void Order(CMyStringListT& groups) const;

private:
    struct Item {
        i32 priority;
        char* name;
    };
    Item* m_items = nullptr;
    u32 m_count = 0;
    u32 m_capacity = 0;
};

class Action : public ACLobject {};

class SetAction : public Action {
public:
    explicit SetAction(PermissionSet* set) : permissionSet(set) {}
    void Collect(CollectSet& set) override {
        set.Visit(next);
        set.Visit(permissionSet);
    }
    void Evaluate(AccessControlContext& context) override;
    PermissionSet* permissionSet;  // null: deny
};

class AuthLockpage : public SetAction {
public:
    using SetAction::SetAction;
    void Evaluate(AccessControlContext& context) override;
    virtual void FillLockPage(AccessControlContext& context) const;
    LockPageTexts texts;
};

class AuthDataCollector : public AuthLockpage {
public:
    AuthDataCollector(PermissionSet* set, DataCollectorForm* form) : AuthLockpage(set), form(form) {}
    void Collect(CollectSet& set) override {
        AuthLockpage::Collect(set);
        set.Visit(form);
    }
    void FillLockPage(AccessControlContext& context) const override;
    DataCollectorForm* form;
};

// Wildcard codes of a permission-set mask.
inline constexpr i32 kMaskUser = 1;
inline constexpr i32 kMaskUserAlt = 2;
inline constexpr i32 kMaskGroup = 3;

class PSetMask : public Action {
public:
    PSetMask();
    void Collect(CollectSet& set) override;
    // The permission set for the context's user and groups; null when none.
    PermissionSet* Resolve(const AccessControlContext& context) const;
    bool HasGroupWildcard() const;

    i32 codes[4] = {0, 0, 0, 0};  // 0-terminated
    CMyHashTable candidates;      // key (no case) -> PermissionSet*
};

class AuthInternal : public PSetMask {
protected:
    // Resolves and checks the password; descends on success, else passes
    // on to the next rule. The user name must be there.
    void Authenticate(AccessControlContext& context);
};

class AuthProxy : public AuthInternal {
public:
    void Evaluate(AccessControlContext& context) override;
};

class AuthProxyOptional : public AuthInternal {
public:
    void Evaluate(AccessControlContext& context) override;
};

// The user name comes from the front end; no password is checked.
class AuthSCIP : public PSetMask {
public:
    void Evaluate(AccessControlContext& context) override;
};

class AuthISA : public PSetMask {
public:
    void Evaluate(AccessControlContext& context) override;
};

class AuthReturnsGroups : public PSetMask {
public:
    void Collect(CollectSet& set) override {
        PSetMask::Collect(set);
        set.Visit(groupPriority);
    }
    GroupPriority* groupPriority = nullptr;
};

class AuthLDAP : public AuthReturnsGroups {
public:
    void Evaluate(AccessControlContext& context) override;
};

// Exists as a type only: no rule line creates it, and it confirms nobody.
class AuthNegotiate : public AuthReturnsGroups {
public:
    void Evaluate(AccessControlContext& context) override;
};

}  // namespace FAccessControl
