#pragma once
// AccessControlContext: one session's cursor over the access-control graph
// of its configuration snapshot. The walk is resumable: when a node needs a
// fact the session does not know yet (URL, user agent, categories, country,
// file name, credentials), Evaluate ends with a code naming the fact; the
// session supplies it and calls Evaluate again, which continues at the node
// that asked. The context belongs to one session thread; the graph is shared
// read-only and evaluation takes no lock and allocates nothing.

#include "access/auth/Credentials.h"
#include "access/names/UrlFilterNameTable.h"
#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class ConfigSnapshot;
struct ConnectionInfo;
struct GatewayRequestInfo;
struct ResponseTextSet;
class AccessControl;

namespace FAccessControl {
class ACLobject;
class DataCollectorForm;
struct LockPageTexts;
}  // namespace FAccessControl

// The detected type of transferred content: a primary type name and further
// names (the download pipeline fills it; the context does not own it).
struct DetectedContentType {
    const char* primary = nullptr;
    const char* const* further = nullptr;
    u32 furtherCount = 0;
};

// Verdicts: 1 and 2 decide, -1011 .. -1023 ask for a fact.
enum AccessVerdict : i32 {
    kVerdictAllow = 1,
    kVerdictDeny = 2,
    kVerdictReturn = -3,    // internal: a criterion answers its parent
    kVerdictContinue = -4,  // internal: go on with the current node
    kAskContentType = -1011,
    kAskContinent = -1012,
    kAskCountry = -1013,
    kAskServerAddress = -1014,
    kAskUserAgent = -1016,
    kAskCategories = -1017,
    kAskFileName = -1018,
    kAskLockPage = -1020,
    kAskCredentials = -1021,
    kAskRequest = -1022,
    kNotIPv4 = -1023,
};

class AccessControlContext {
public:
    static constexpr u32 kReturnStackSize = 16;

    AccessControlContext() = default;
    // Releases the snapshot and the file name.
    ~AccessControlContext();
    AccessControlContext(const AccessControlContext&) = delete;
    AccessControlContext& operator=(const AccessControlContext&) = delete;

    // On the first call takes a reference to the current snapshot and the
    // snapshot's name tables; on every call starts over at the first
    // network rule (see Restart for what survives a new request).
    void Begin();
    // Starts over at the rules of the permission set the network rules chose
    // (the lowest permission set on the return stack); Begin when there is
    // none or no snapshot is held.
    void Restart();
    // Before each request: forgets the request's facts, then Restart.
    // Credentials, groups, lock state and connection stay.
    void Reset();
    // Goes on with the node after the current one (a gateway that overrides
    // the current rule's outcome).
    void Next();
    // Runs nodes until a decision (1, 2) or a question (-1011 .. -1023).
    // Returns at once when the verdict is already a decision.
    i32 Evaluate();
    // Drops the snapshot reference (the session's end).
    void ReleaseSnapshot();

    // The permission set in force after a decision: current, else the
    // nearest one down the return stack; null when none.
    const FAccessControl::ACLobject* FindPermissionSet() const;
    // The check that decided: current, else the nearest one down the stack.
    const FAccessControl::ACLobject* FindCheck() const;
    // The access-control part of the held snapshot; null when none.
    const AccessControl* GetAccessControl() const { return m_access; }

    // The steps node implementations are built from.
    // Pushes node and continues with the first node of its sub-chain; a full
    // stack (which the build rules out) denies instead.
    void Descend(FAccessControl::ACLobject* node, FAccessControl::ACLobject* sub);
    // Pops the node waiting for an answer and hands it value.
    void Return(i32 value);
    void Ask(i32 code) { verdict = code; }
    bool AtTopLevel() const { return returnTop == 0; }

    // Replaces fileName with a copy of name (the context owns it).
    void SetFileName(const char* name);

    // Holds the walk's position and what evaluation narrows or sets on its
    // way (name sets, cursors, marks, lock and text state), and the facts
    // that may be answered after it was taken (request, user agent, file
    // name, content types, categories); puts them all back when it ends. A
    // caller answers a question with a guess, evaluates on to see which rule
    // would decide, and leaves the context as it found it. A file name known
    // when it was taken must not be replaced in between.
    class LookAhead {
    public:
        explicit LookAhead(AccessControlContext& context);
        ~LookAhead();
        LookAhead(const LookAhead&) = delete;
        LookAhead& operator=(const LookAhead&) = delete;

    private:
        // The saved fields, named as the context's own: Transfer copies
        // them one way when the look-ahead is taken and the other way when
        // it ends, from one list.
        struct Saved {
            FAccessControl::ACLobject* current;
            i32 branch;
            i32 verdict;
            FAccessControl::ACLobject* returnStack[kReturnStackSize];
            u32 returnTop;
            bool matchAllows;
            i32 whitelisted;
            i32 optionalAuthSkipped;
            i32 lockState;
            struct {
                bool useSid;
            } credentials;
            const ResponseTextSet* textSet;
            const FAccessControl::LockPageTexts* lockTexts;
            const FAccessControl::DataCollectorForm* lockForm;
            const char* challengeScheme;
            const FString* userAgent;
            const GatewayRequestInfo* request;
            const DetectedContentType* contentTypes;
            UrlFilterNameSet categories;
            UrlFilterNameSet decodedCategories;
            i32 categoryCursor;
            UrlFilterNameSet countries;
            i32 countryCursor;
            UrlFilterNameSet continents;
        };
        template <class From, class To>
        static void Transfer(const From& from, To& to);

        AccessControlContext& m_context;
        Saved m_saved;
        bool m_fileNameKnown;
    };

    ConfigSnapshot* snapshot = nullptr;
    i32 branch = -1;
    FAccessControl::ACLobject* current = nullptr;
    const ConnectionInfo* connection = nullptr;
    const ResponseTextSet* textSet = nullptr;
    const FString* userAgent = nullptr;
    const GatewayRequestInfo* request = nullptr;
    FAuthentication::Credentials credentials;
    const char* challengeScheme = nullptr;
    i32 lockState = 0;
    const FAccessControl::LockPageTexts* lockTexts = nullptr;
    const FAccessControl::DataCollectorForm* lockForm = nullptr;
    CMyStringListT groups;
    FString_G* fileName = nullptr;
    const DetectedContentType* contentTypes = nullptr;
    UrlFilterNameSet categories;  // table + mask; empty = not categorised yet
    // The categories of the path with its encoded separators decoded, which
    // a server that decodes them serves; empty when that reading is the
    // same. Asked for together with categories.
    UrlFilterNameSet decodedCategories;
    i32 categoryCursor = 0;
    UrlFilterNameSet countries;   // empty = not looked up yet
    i32 countryCursor = 0;
    UrlFilterNameSet continents;  // only bits[0] is used
    i32 optionalAuthSkipped = 0;
    i32 whitelisted = 0;
    // Set by a check before its criterion runs: true when a match lets the
    // request through (allow, whitelist), false when it denies. A path
    // entry of an allowing rule must hold for every reading of the path.
    bool matchAllows = false;
    FString_G expectedTan;
    i32 verdict = kVerdictContinue;
    FAccessControl::ACLobject* returnStack[kReturnStackSize] = {};
    u32 returnTop = 0;

private:
    const AccessControl* m_access = nullptr;
};
