#pragma once
// AclBuilder: compiles the "access" section of a configuration tree into the
// network-rule chain of an access-control graph. Every named object (list,
// netgroup, permission set, group-priority list, form) is built at most once
// per build and shared; the depth of the evaluation's return stack that the
// graph can need is computed here, and a configuration that would need more
// than the context holds is refused. Errors throw FAccessControl::ParseError.
// One builder runs at a time (AccessControl::Init holds the build lock).

#include "access/acl/ACLobject.h"
#include "core/containers/CMyHashTable.h"
#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"

class AccessControl;
class CCfgTree;

namespace FAccessControl {

class PermissionSet;
class GroupPriority;
class DataCollectorForm;
class CheckResult;

class AclBuilder {
public:
    // access is the "access" section; warnings (may be null) receives the
    // warning texts and *warningCount (may be null) their count; rules
    // dropped for unknown names are reported only with reportUnknownNames.
    AclBuilder(AccessControl& part, CCfgTree* access, FString* warnings, int* warningCount, bool reportUnknownNames);
    ~AclBuilder();
    AclBuilder(const AclBuilder&) = delete;
    AclBuilder& operator=(const AclBuilder&) = delete;

    // The network-rule chain, ending with the rule that denies every IPv4
    // client.
    ACLobject* BuildNetworkRules();

    // One compiled piece of a sequence: first and last node (null first:
    // the entry contributes nothing) and the return-stack entries its
    // evaluation may push.
    struct Piece {
        ACLobject* first = nullptr;
        ACLobject* last = nullptr;
        u32 depth = 0;
    };
    using Compiler = Piece (AclBuilder::*)(const char* text);

private:
    // Compiles the entries of section in name order (texts: values, or the
    // names when the first value is empty), then the terminator (the
    // compiler on an empty text). depth is the deepest piece.
    Piece BuildSequence(CCfgTree* section, Compiler compiler);
    // The entries of a list or netgroup, ending with the shared end-of-list
    // node.
    Piece BuildList(CCfgTree* section, Compiler compiler);
    // The entries alone (non-empty texts in order).
    Piece BuildEntries(CCfgTree* section, Compiler compiler);

    Piece CompileNetworkRule(const char* text);
    Piece CompileAddress(const char* text);
    Piece CompileUrlRule(const char* text);
    Piece CompileUrlEntry(const char* text);
    Piece CompileUserAgent(const char* text);
    Piece CompileContentType(const char* text);

    PermissionSet* GetPermissionSet(const char* name, u32* depth);
    Piece GetNetgroup(const char* name);
    ACLobject* GetList(int kind, const char* name);
    // The section of the named list; throws when it does not exist.
    CCfgTree* FindList(int kind, const char* name);
    GroupPriority* GetGroupPriority(const char* name);
    DataCollectorForm* GetForm(const char* name);
    ACLobject* EndList();
    ACLobject* Outcomes(int command);

    void Warn(const char* format, const char* argument);
    void WarnUnknownNames(const char* format, const char* argument);
    void CheckDepth(u32 depth, const char* what);

    AccessControl& m_part;
    CCfgTree* m_access;
    FString* m_warnings;
    int* m_warningCount;
    bool m_reportUnknownNames;
    // Set once an error names the entry it came from: the entries that
    // referred to it pass it on unchanged.
    bool m_errorPlaced = false;
    CMyHashTable m_netgroups;       // name -> Piece
    CMyHashTable m_groupPriorities; // name -> GroupPriority*
    CMyHashTable m_forms;           // name -> DataCollectorForm*
    CMyHashTable m_lists[4];        // URL, browser, file, content-type lists
    CMyHashTable m_sets;            // name -> {PermissionSet*, depth}
    CMyStringListT m_building;      // permission sets and netgroups being built
    ACLobject* m_endOfList = nullptr;
    ACLobject* m_outcomes[3] = {};  // allow, deny, check
    PermissionSet* m_extended = nullptr;  // of the permission set being built
};

}  // namespace FAccessControl
