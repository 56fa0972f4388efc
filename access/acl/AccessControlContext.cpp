/*
 * Runs the walk over a graph: Evaluate calls the current node until the verdict leaves the
 * internal range, and nodes steer it by changing current, by Descend and Return, or by Ask. Begin
 * takes the snapshot and finds the first rule; Restart and Reset reuse a held snapshot for later
 * requests. Without a Begin, or without a graph, current is null and Evaluate denies. LookAhead
 * saves and restores this state around a trial evaluation.
 */
#include "access/acl/AccessControlContext.h"

#include "access/acl/ACLobject.h"
#include "access/build/AccessControl.h"
#include "config/ConfigSnapshot.h"

using FAccessControl::ACLobject;

AccessControlContext::~AccessControlContext() {
    ReleaseSnapshot();
    delete fileName;
}

void AccessControlContext::Begin() {
    // A snapshot already held is kept, so starting over does not move the session to a newer
    // configuration.
    if (snapshot == nullptr) {
        snapshot = ConfigSnapshot::AcquireCurrent();
        m_access = snapshot != nullptr ? static_cast<const AccessControl*>(snapshot->accessControl) : nullptr;
        if (m_access != nullptr) {
            categories.table = decodedCategories.table = m_access->categoryNames;
            countries.table = m_access->countryNames;
            continents.table = m_access->continentNames;
        }
    }
    returnTop = 0;
    current = m_access != nullptr && m_access->root != nullptr ? m_access->root->next : nullptr;
    verdict = kVerdictContinue;
    credentials.useSid = false;
    lockState = 0;
    optionalAuthSkipped = 0;
    whitelisted = 0;
    textSet = m_access != nullptr ? m_access->defaultTexts : nullptr;
}

void AccessControlContext::Restart() {
    if (snapshot == nullptr) {
        Begin();
        return;
    }
    // The set the network rules chose is the lowest on the stack; the sets
    // it extends lie above it and run again after its own rules.
    for (u32 i = 0; i < returnTop; ++i) {
        ACLobject* node = returnStack[i];
        if (node == nullptr)
            break;
        if (node->IsPermissionSet()) {
            // The set stays on the stack and the node after it becomes current. If it sits at
            // index 1 of 3 entries, returnTop becomes 2 and the entry above it is dropped.
            returnTop = i + 1;
            current = node->next;
            verdict = kVerdictContinue;
            whitelisted = 0;
            return;
        }
    }
    Begin();
}

void AccessControlContext::Reset() {
    userAgent = nullptr;
    request = nullptr;
    categories.Clear();
    decodedCategories.Clear();
    countries.Clear();
    continents.Clear();
    delete fileName;
    fileName = nullptr;
    contentTypes = nullptr;
    Restart();
}

void AccessControlContext::Next() {
    if (current != nullptr)
        current = current->next;
    verdict = kVerdictContinue;
}

i32 AccessControlContext::Evaluate() {
    if (verdict >= 0)
        return verdict;
    // A question from the last call is cleared, so the node that asked runs again and finds the
    // fact. The loop goes on for -1 to -4, which includes kVerdictReturn; a question such as -1016
    // or a decision ends it.
    verdict = kVerdictContinue;
    while (verdict <= -1 && verdict >= kVerdictContinue) {
        if (current == nullptr) {
            // No graph, or a chain that ended without a decision: deny.
            verdict = kVerdictDeny;
            break;
        }
        current->Evaluate(*this);
    }
    return verdict;
}

void AccessControlContext::ReleaseSnapshot() {
    m_access = nullptr;
    current = nullptr;
    returnTop = 0;
    categories.table = decodedCategories.table = countries.table = continents.table = nullptr;
    ConfigSnapshot::ReleaseRef(snapshot);
}

const ACLobject* AccessControlContext::FindPermissionSet() const {
    if (current != nullptr && current->IsPermissionSet())
        return current;
    // Counts down without taking the unsigned index below zero: with returnTop 2 it looks at
    // entries 1 and 0.
    for (u32 i = returnTop; i-- > 0;)
        if (returnStack[i] != nullptr && returnStack[i]->IsPermissionSet())
            return returnStack[i];
    return nullptr;
}

const ACLobject* AccessControlContext::FindCheck() const {
    if (current != nullptr && current->IsCheck())
        return current;
    for (u32 i = returnTop; i-- > 0;)
        if (returnStack[i] != nullptr && returnStack[i]->IsCheck())
            return returnStack[i];
    return nullptr;
}

void AccessControlContext::Descend(ACLobject* node, ACLobject* sub) {
    if (returnTop >= kReturnStackSize) {
        verdict = kVerdictDeny;
        return;
    }
    returnStack[returnTop++] = node;
    current = sub;
}

void AccessControlContext::Return(i32 value) {
    // With nothing on the stack current becomes null, and the loop in Evaluate turns that into a
    // denial.
    current = returnTop > 0 ? returnStack[--returnTop] : nullptr;
    branch = value;
    verdict = kVerdictReturn;
}

void AccessControlContext::SetFileName(const char* name) {
    if (fileName == nullptr)
        fileName = new FString_G();
    fileName->SetCStr(name != nullptr ? name : "");
    fileName->CStr();
}

// Both types must name their fields alike. State that evaluation changes but that is missing from
// this list would leak out of a look-ahead.
template <class From, class To>
void AccessControlContext::LookAhead::Transfer(const From& from, To& to) {
    to.current = from.current;
    to.branch = from.branch;
    to.verdict = from.verdict;
    for (u32 i = 0; i < kReturnStackSize; ++i)
        to.returnStack[i] = from.returnStack[i];
    to.returnTop = from.returnTop;
    to.matchAllows = from.matchAllows;
    to.whitelisted = from.whitelisted;
    to.optionalAuthSkipped = from.optionalAuthSkipped;
    to.lockState = from.lockState;
    to.credentials.useSid = from.credentials.useSid;
    to.textSet = from.textSet;
    to.lockTexts = from.lockTexts;
    to.lockForm = from.lockForm;
    to.challengeScheme = from.challengeScheme;
    to.userAgent = from.userAgent;
    to.request = from.request;
    to.contentTypes = from.contentTypes;
    to.categories = from.categories;
    to.decodedCategories = from.decodedCategories;
    to.categoryCursor = from.categoryCursor;
    to.countries = from.countries;
    to.countryCursor = from.countryCursor;
    to.continents = from.continents;
}

AccessControlContext::LookAhead::LookAhead(AccessControlContext& context)
    : m_context(context), m_fileNameKnown(context.fileName != nullptr) {
    Transfer(context, m_saved);
}

AccessControlContext::LookAhead::~LookAhead() {
    Transfer(m_saved, m_context);
    // The name is owned memory and is not part of Saved; one that was set during the look-ahead is
    // freed here.
    if (!m_fileNameKnown) {
        delete m_context.fileName;
        m_context.fileName = nullptr;
    }
}
