#pragma once
// Permission sets and their URL rules. A rule is an optional time guard, an
// optional browser guard and a check; the check's criterion chain answers
// match (0) or no match (-1) and the check takes the outcome of that branch
// from its outcome chain. The first deciding check decides; every chain ends
// with an allow-all check or with the permission set it extends.

#include "access/acl/ACLobject.h"
#include "access/names/UrlFilterNameTable.h"
#include "core/strings/FString.h"

namespace FAccessControl {

// Flags of a permission set.
inline constexpr i32 kPsEncryptedBad = 0x04;
inline constexpr i32 kPsMzBad = 0x08;
inline constexpr i32 kPsEncryptedInherit = 0x10;
inline constexpr i32 kPsMzInherit = 0x20;

struct PermissionSettings {
    FString_G name;      // lower-cased
    FString_G password;  // may be empty
    u32 transferLimit = 0;  // KiB; 0 = none
    i32 flags = kPsEncryptedInherit | kPsMzInherit;
};

class PermissionSet : public ACLobject {
public:
    void Evaluate(AccessControlContext& context) override;
    bool IsPermissionSet() const override { return true; }
    const PermissionSettings* GetPermissionSettings() const override { return &settings; }

    PermissionSettings settings;
};

// One outcome code of a check; never the current node.
class CheckResult : public ACLobject {
public:
    explicit CheckResult(i32 code) : code(code) {}
    void Evaluate(AccessControlContext&) override {}
    i32 code;
};

class Check : public ACLobject {
public:
    void Collect(CollectSet& set) override {
        set.Visit(next);
        set.Visit(criterion);
        set.Visit(outcomes);
    }
    void Evaluate(AccessControlContext& context) override;
    bool IsCheck() const override { return true; }
    bool NeedsDestination() const override { return criterion != nullptr && criterion->NeedsDestination(); }
    bool NeedsCategory() const override { return criterion != nullptr && criterion->NeedsCategory(); }
    bool NeedsCountry() const override { return criterion != nullptr && criterion->NeedsCountry(); }
    bool NeedsContinent() const override { return criterion != nullptr && criterion->NeedsContinent(); }
    bool NeedsFileInfo() const override { return criterion != nullptr && criterion->NeedsFileInfo(); }

    ACLobject* criterion = nullptr;  // null: applies to every request
    ACLobject* outcomes = nullptr;   // branch -1 first, then branch 0, ...
};

// Guards that skip their rule: past the following guards and the check.
class SkipCondition : public ACLobject {
public:
    bool IsSkipCondition() const override { return true; }

protected:
    static void SkipRule(AccessControlContext& context, ACLobject* from);
};

class SkipTime : public SkipCondition {
public:
    void Evaluate(AccessControlContext& context) override;
    // Whether the guard lets its rule apply at a local time (seconds since
    // 1970 in local time).
    bool Applies(i64 localSeconds) const;

    u8 days = 127;  // bit 0 Sunday .. bit 6 Saturday
    i64 start = 0;  // seconds of the day
    i64 end = 0;

    // The clock the guard reads: seconds since 1970, UTC. Tests install
    // their own; null restores the system clock.
    using Clock = i64 (*)();
    static void SetClock(Clock clock);
};

class SkipUserAgent : public SkipCondition {
public:
    void Collect(CollectSet& set) override {
        set.Visit(next);
        set.Visit(agents);
    }
    void Evaluate(AccessControlContext& context) override;
    ACLobject* agents = nullptr;
};

// Criteria: a match returns value to the parent; no match goes on with the
// next alternative, or answers no match when there is none.
class Criterion : public ACLobject {
protected:
    void NoMatch(AccessControlContext& context);
};

class UserAgentPattern : public Criterion {
public:
    void Evaluate(AccessControlContext& context) override;
    FString_G pattern;  // zero-terminated
};

class FileMask : public Criterion {
public:
    void Evaluate(AccessControlContext& context) override;
    bool NeedsFileInfo() const override { return true; }
    FString_G pattern;
};

class ContentType : public Criterion {
public:
    void Evaluate(AccessControlContext& context) override;
    bool NeedsFileInfo() const override { return true; }
    FString_G fileMask;  // empty: any file name
    FString_G type;      // empty: any content type
    i32 value = 0;
};

// URL categories, countries or continents: the context's mask of the kind
// intersected with the criterion's mask.
class NameSetCriterion : public ACLobject {
public:
    UrlFilterNameSet set;  // table + mask
};

class URLcategory : public NameSetCriterion {
public:
    void Evaluate(AccessControlContext& context) override;
    bool NeedsCategory() const override { return true; }
};

class DestinationCountry : public NameSetCriterion {
public:
    void Evaluate(AccessControlContext& context) override;
    bool NeedsCountry() const override { return true; }
};

class DestinationContinent : public NameSetCriterion {
public:
    void Evaluate(AccessControlContext& context) override;
    bool NeedsContinent() const override { return true; }
};

class ServerIPmask : public Criterion {
public:
    void Evaluate(AccessControlContext& context) override;
    bool NeedsDestination() const override { return true; }
    u32 address = 0;
    u32 mask = 0;
    i32 value = 0;
};

}  // namespace FAccessControl
