/*
 * Evaluates network conditions, then the actions that identify a user and pick a permission set. A
 * criterion acts by where it stands: at top level it moves current to the next node or skips the
 * rule, inside a group it can answer the group through Return. Authentication actions resolve user
 * and groups to a set and Descend into it, or go on to the next node. Ask leaves current alone, so
 * the asking node runs again once the session has supplied the fact.
 */
#include "access/acl/NetworkNodes.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "access/acl/AccessControlContext.h"
#include "access/auth/AccessAuthenticators.h"
#include "config/ConfigSnapshot.h"
#include "core/errors/FX_Exceptions.h"
#include "net/httpproto/ConnectionInfo.h"

AccessAuthenticators g_accessAuthenticators;

namespace FAccessControl {

namespace {

const char kBasic[] = "Basic";
const char kNegotiate[] = "Negotiate";

// Appends text to the key buffer; false when it does not fit.
bool AppendKey(char* key, u32& length, u32 size, const void* text, u32 textLength) {
    if (length + textLength + 1 > size)
        return false;
    memcpy(key + length, text, textLength);
    length += textLength;
    key[length] = '\0';
    return true;
}

// The context's groups become exactly one empty group name.
void SetSingleEmptyGroup(AccessControlContext& context) {
    // One empty name makes groups.count 1, which AuthLDAP takes as already authenticated, while
    // Resolve finds no usable group in it.
    context.groups.RemoveAll();
    context.groups.AddTail("", 0);
}

}  // namespace

// Passes over the remaining conditions of the rule, then its settings and actions, up to the next
// rule's first condition. In a chain of conditions C1 C2, action A1, condition C3, action A2, a
// miss on C1 continues at C3. After the last rule current is null, which
// AccessControlContext::Evaluate turns into a denial.
void NetworkCondition::SkipRule(AccessControlContext& context, ACLobject* from) {
    ACLobject* node = from->next;
    while (node != nullptr && node->IsNetworkCondition())
        node = node->next;
    while (node != nullptr && !node->IsNetworkCondition())
        node = node->next;
    context.current = node;
    context.verdict = kVerdictContinue;
}

void IPmask::Evaluate(AccessControlContext& context) {
    if (context.connection == nullptr || !context.connection->clientAddress.IsIPv4()) {
        context.Ask(kNotIPv4);
        return;
    }
    const bool holds = Holds(context.connection->clientAddress.GetIPv4());
    // At top level the conditions of a rule must all hold. In a group one match is enough and is
    // answered with 0, while a miss goes on to the next member.
    if (context.AtTopLevel()) {
        if (holds)
            context.current = next;
        else
            SkipRule(context, this);
    } else if (holds) {
        context.Return(0);
    } else {
        context.current = next;
    }
}

void IPmaskRouter::Evaluate(AccessControlContext& context) {
    if (context.AtTopLevel())
        SkipRule(context, this);
    else
        context.current = next != nullptr ? next->next : nullptr;
}

// Runs twice. The first time it waits on the stack while its members run; the second time verdict
// is kVerdictReturn and branch holds the answer, -1 for no match.
void IPgroup::Evaluate(AccessControlContext& context) {
    if (context.verdict != kVerdictReturn) {
        context.Descend(this, members);
        return;
    }
    // Cleared at once, or a group that follows in the chain would take this Return for its own
    // answer and not run its members.
    context.verdict = kVerdictContinue;
    const i32 answer = context.branch;
    if (context.AtTopLevel()) {
        if (answer == -1)
            SkipRule(context, this);
        else
            context.current = next;
    } else if (answer == -1) {
        context.current = next;
    } else {
        context.Return(answer);
    }
}

void NetworkSettings::Evaluate(AccessControlContext& context) {
    if (textSet != nullptr)
        context.textSet = textSet;
    context.credentials.useSid = useSid;
    context.current = next;
}

GroupPriority::~GroupPriority() {
    for (u32 i = 0; i < m_count; ++i)
        free(m_items[i].name);
    free(m_items);
}

void GroupPriority::Add(const char* name, i32 priority) {
    if (m_count == m_capacity) {
        const u32 capacity = m_capacity + 16;
        void* grown = realloc(m_items, capacity * sizeof(Item));
        if (grown == nullptr)
            throw FX_NoMem();
        m_items = static_cast<Item*>(grown);
        m_capacity = capacity;
    }
    char* copy = strdup(name);
    if (copy == nullptr)
        throw FX_NoMem();
    m_items[m_count++] = Item{priority, copy};
}

// Must run after the last Add and before PriorityOf, whose binary search needs this strcmp order.
void GroupPriority::Finish() {
    qsort(m_items, m_count, sizeof(Item), [](const void* a, const void* b) {
        return strcmp(static_cast<const Item*>(a)->name, static_cast<const Item*>(b)->name);
    });
}

// Searches the range from lo up to, but not including, hi. With the names admins, sales, staff and
// the key staff, mid is 1, lo becomes 2, and the next mid of 2 hits.
i32 GroupPriority::PriorityOf(const char* lowerName) const {
    u32 lo = 0;
    u32 hi = m_count;
    while (lo < hi) {
        const u32 mid = (lo + hi) / 2;
        const int c = strcmp(m_items[mid].name, lowerName);
        if (c == 0)
            return m_items[mid].priority;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return 2147483647;
}

// Lower-cases the names in place, A to Z only, because PriorityOf compares bytes; 'A' (65) becomes
// 'a' (97). The new order matters to Resolve, which takes the first group that has a set.
void GroupPriority::Order(CMyStringListT& groups) const {
    for (CMyStringListT::Node* n = groups.head; n != nullptr; n = n->next)
        for (char* c = n->Text(); *c != '\0'; ++c)
            if (*c >= 'A' && *c <= 'Z')
                *c = static_cast<char>(*c + 32);
    groups.Sort(
        [](void* self, const char* a, const char* b) {
            const auto* list = static_cast<const GroupPriority*>(self);
            const i32 pa = list->PriorityOf(a);
            const i32 pb = list->PriorityOf(b);
            return pa < pb ? -1 : pa > pb ? 1 : 0;
        },
        const_cast<GroupPriority*>(this));
}

void SetAction::Evaluate(AccessControlContext& context) {
    if (permissionSet != nullptr)
        context.Descend(this, permissionSet);
    else
        context.verdict = kVerdictDeny;
}

void AuthLockpage::FillLockPage(AccessControlContext& context) const {
    context.lockTexts = &texts;
    context.lockForm = nullptr;
}

void AuthDataCollector::FillLockPage(AccessControlContext& context) const {
    context.lockTexts = &texts;
    context.lockForm = form;
}

// lockState is read as bits: 4 fills in the page texts, 2 asks for the page. So 1 goes straight to
// the set, 5 fills in the texts and still goes on, and 6 asks; 0 becomes 6. After the question
// lockState must have changed, or the same question comes again.
void AuthLockpage::Evaluate(AccessControlContext& context) {
    if (context.lockState == 0) {
        context.lockState = 6;
    } else if ((context.lockState & 4) == 0) {
        context.Descend(this, permissionSet);
        return;
    }
    FillLockPage(context);
    if ((context.lockState & 2) != 0)
        context.Ask(kAskLockPage);
    else
        context.Descend(this, permissionSet);
}

PSetMask::PSetMask() {
    if (!candidates.Init(1024, 0, ~u64(0), -1))
        throw FX_NoMem();
}

// A candidate set may be reachable through this table alone, and would then outlive the root if it
// were not visited here.
void PSetMask::Collect(CollectSet& set) {
    set.Visit(next);
    const u64 buckets = candidates.GetBucketCount();
    for (u64 i = 0; i < buckets; ++i)
        for (CMyHashTable::Entry* e = candidates.GetBucketHead(i); e != nullptr; e = e->next)
            set.Visit(static_cast<ACLobject*>(e->value));
}

bool PSetMask::HasGroupWildcard() const {
    for (u32 i = 0; codes[i] != 0; ++i)
        if (codes[i] == kMaskGroup)
            return true;
    return false;
}

// Builds a key from the mask and looks it up, group by group until one hits. A kMaskGroup code
// adds the current group, any other code the user name, joined by colons: group sales and user bob
// give "sales:bob". A key that does not fit gives null, so a cut-off key is not looked up.
PermissionSet* PSetMask::Resolve(const AccessControlContext& context) const {
    const FString& user = context.credentials.user;
    const CMyStringListT::Node* group = context.groups.head;
    bool firstGroup = true;
    char key[1024];
    for (;;) {
        u32 length = 0;
        key[0] = '\0';
        bool usedGroup = false;
        for (u32 i = 0; codes[i] != 0; ++i) {
            if (i > 0 && !AppendKey(key, length, sizeof key, ":", 1))
                return nullptr;
            if (codes[i] == kMaskGroup) {
                if (group == nullptr || (firstGroup && group->Text()[0] == '\0'))
                    return nullptr;
                if (!AppendKey(key, length, sizeof key, group->Text(), static_cast<u32>(strlen(group->Text()))))
                    return nullptr;
                usedGroup = true;
            } else if (!AppendKey(key, length, sizeof key, user.Data(), user.Length())) {
                return nullptr;
            }
        }
        const CMyHashTable::Entry* hit = candidates.Find(key);
        if (hit != nullptr && hit->value != nullptr)
            return static_cast<PermissionSet*>(hit->value);
        // Without a group in the mask each pass would build the same key, so one lookup is enough.
        if (!usedGroup || group == nullptr || group->next == nullptr)
            return nullptr;
        group = group->next;
        firstGroup = false;
    }
}

void AuthInternal::Authenticate(AccessControlContext& context) {
    // Resolved before the password check, because the set's own password is the fallback for an
    // unknown user.
    PermissionSet* set = Resolve(context);
    if (set == nullptr) {
        context.current = next;
        return;
    }
    bool accepted = false;
    const InternalAuthResult result = g_accessAuthenticators.checkInternal != nullptr
                                          ? g_accessAuthenticators.checkInternal(context.credentials)
                                          : InternalAuthResult::kRefused;
    if (result == InternalAuthResult::kAccepted) {
        SetSingleEmptyGroup(context);
        accepted = true;
    } else if (result == InternalAuthResult::kUnknownUser && g_accessAuthenticators.setPasswordIfMatches != nullptr) {
        // Reached for kUnknownUser but not for kRefused: a refusal by checkInternal is final for
        // this node.
        accepted = g_accessAuthenticators.setPasswordIfMatches(
            context.credentials.user.CStr(), context.credentials.password.CStr(), SnapshotText(set->settings.password));
    }
    if (accepted)
        context.Descend(this, set);
    else
        context.current = next;
}

void AuthProxy::Evaluate(AccessControlContext& context) {
    if (context.credentials.user.IsEmpty()) {
        context.challengeScheme = kBasic;
        context.Ask(kAskCredentials);
        return;
    }
    Authenticate(context);
}

void AuthProxyOptional::Evaluate(AccessControlContext& context) {
    if (context.credentials.user.IsEmpty()) {
        context.optionalAuthSkipped = 1;
        context.current = next;
        return;
    }
    Authenticate(context);
}

namespace {

// Asks no question and calls no authenticator; it resolves the set from the user name already in
// the context, and an empty name goes on to the next node.
void FrontEndUser(PSetMask& action, AccessControlContext& context) {
    PermissionSet* set = context.credentials.user.IsEmpty() ? nullptr : action.Resolve(context);
    if (set != nullptr)
        context.Descend(&action, set);
    else
        context.current = action.next;
}

}  // namespace

void AuthSCIP::Evaluate(AccessControlContext& context) { FrontEndUser(*this, context); }

void AuthISA::Evaluate(AccessControlContext& context) { FrontEndUser(*this, context); }

void AuthLDAP::Evaluate(AccessControlContext& context) {
    if (context.credentials.user.IsEmpty()) {
        context.challengeScheme = kBasic;
        context.Ask(kAskCredentials);
        return;
    }
    // A successful check leaves at least one entry in groups, and Reset keeps them, so later
    // requests skip the directory.
    if (context.groups.count == 0) {
        CMyStringListT returned;
        const bool accepted = g_accessAuthenticators.authenticateLdap != nullptr &&
                              g_accessAuthenticators.authenticateLdap(context.credentials, returned);
        // A refusal keeps the walk at this node and asks again; next is reached when the user is
        // accepted but has no set.
        if (!accepted) {
            context.challengeScheme = kBasic;
            context.Ask(kAskCredentials);
            return;
        }
        if (returned.count == 0) {
            SetSingleEmptyGroup(context);
        } else {
            context.groups.RemoveAll();
            for (CMyStringListT::Node* n = returned.head; n != nullptr; n = n->next)
                context.groups.AddTail(n->Text());
            if (groupPriority != nullptr)
                groupPriority->Order(context.groups);
        }
    }
    PermissionSet* set = Resolve(context);
    if (set != nullptr)
        context.Descend(this, set);
    else
        context.current = next;
}

void AuthNegotiate::Evaluate(AccessControlContext& context) {
    // No Negotiate authenticator confirms anybody: ask again.
    context.challengeScheme = kNegotiate;
    context.Ask(kAskCredentials);
}

DataCollectorForm::DataCollectorForm() {
    if (!fields.Init(1024, 0, ~u64(0), -1))
        throw FX_NoMem();
}

DataCollectorForm::~DataCollectorForm() {
    const u64 buckets = fields.GetBucketCount();
    for (u64 i = 0; i < buckets; ++i)
        for (CMyHashTable::Entry* e = fields.GetBucketHead(i); e != nullptr; e = e->next)
            delete static_cast<Field*>(e->value);
}

void DataCollectorForm::SetField(const char* key, const char* label, u32 order, bool mandatory) {
    CMyHashTable::Entry* existing = fields.Find(key);
    Field* field = existing != nullptr ? static_cast<Field*>(existing->value) : new Field();
    field->order = order;
    field->key.SetCStr(key);
    field->key.CStr();
    field->mandatory = mandatory;
    field->label.SetCStr(label);
    field->label.CStr();
    // A new field enters the table once it is filled in. If that fails nothing else owns it, so it
    // is deleted here.
    if (existing == nullptr && fields.Set(key, field, 0) == nullptr) {
        delete field;
        throw FX_NoMem();
    }
}

const DataCollectorForm::Field* DataCollectorForm::FindField(const char* key) const {
    const CMyHashTable::Entry* e = fields.Find(key);
    return e != nullptr ? static_cast<const Field*>(e->value) : nullptr;
}

}  // namespace FAccessControl
