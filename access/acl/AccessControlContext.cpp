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

AccessControlContext::LookAhead::LookAhead(AccessControlContext& context)
    : m_context(context),
      m_current(context.current),
      m_branch(context.branch),
      m_verdict(context.verdict),
      m_returnTop(context.returnTop),
      m_matchAllows(context.matchAllows),
      m_whitelisted(context.whitelisted),
      m_optionalAuthSkipped(context.optionalAuthSkipped),
      m_lockState(context.lockState),
      m_useSid(context.credentials.useSid),
      m_textSet(context.textSet),
      m_lockTexts(context.lockTexts),
      m_lockForm(context.lockForm),
      m_challengeScheme(context.challengeScheme),
      m_userAgent(context.userAgent),
      m_request(context.request),
      m_fileNameKnown(context.fileName != nullptr),
      m_contentTypes(context.contentTypes),
      m_categories(context.categories),
      m_decodedCategories(context.decodedCategories),
      m_categoryCursor(context.categoryCursor),
      m_countries(context.countries),
      m_countryCursor(context.countryCursor),
      m_continents(context.continents) {
    for (u32 i = 0; i < kReturnStackSize; ++i)
        m_returnStack[i] = context.returnStack[i];
}

AccessControlContext::LookAhead::~LookAhead() {
    AccessControlContext& c = m_context;
    c.current = m_current;
    c.branch = m_branch;
    c.verdict = m_verdict;
    for (u32 i = 0; i < kReturnStackSize; ++i)
        c.returnStack[i] = m_returnStack[i];
    c.returnTop = m_returnTop;
    c.matchAllows = m_matchAllows;
    c.whitelisted = m_whitelisted;
    c.optionalAuthSkipped = m_optionalAuthSkipped;
    c.lockState = m_lockState;
    c.credentials.useSid = m_useSid;
    c.textSet = m_textSet;
    c.lockTexts = m_lockTexts;
    c.lockForm = m_lockForm;
    c.challengeScheme = m_challengeScheme;
    c.userAgent = m_userAgent;
    c.request = m_request;
    if (!m_fileNameKnown) {
        delete c.fileName;
        c.fileName = nullptr;
    }
    c.contentTypes = m_contentTypes;
    c.categories = m_categories;
    c.decodedCategories = m_decodedCategories;
    c.categoryCursor = m_categoryCursor;
    c.countries = m_countries;
    c.countryCursor = m_countryCursor;
    c.continents = m_continents;
}
