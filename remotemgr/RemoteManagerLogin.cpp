// LOGIN: authentication by the internal user store or LDAP groups, the
// user's section (allowed addresses, rights), the write lock, and the
// throttle of failed attempts.

#include <string.h>
#include <strings.h>

#include "access/auth/Authenticators.h"
#include "config/ConfigSnapshot.h"
#include "core/winport/ThreadClock.h"
#include "remotemgr/AccountGrant.h"
#include "remotemgr/RemoteManager.h"
#include "remotemgr/RemoteManagerServer.h"
#include "remotemgr/RemoteManagerSettings.h"
#include "service/log/FZvLogD.h"
#include "streams/config/CCfgTree.h"

namespace {

constexpr u32 kMaxNameLength = 200;

// The section user_<name>; null when the name cannot name one (too long, or
// holding a path separator or quote that would reach another section).
CCfgTree* UserSection(CCfgTree* section, const char* name) {
    if (name[0] == 0 || strlen(name) > kMaxNameLength || strpbrk(name, "/\\\"") != nullptr) return nullptr;
    char key[kMaxNameLength + 8];
    snprintf(key, sizeof(key), "user_%s", name);
    return section->GetSubTree(key);
}

// What a login's password check relied on: how logins are checked, the
// store's digest of the user and the section's own password. When any of
// them changes, the password the login proved may no longer be the one.
void PasswordMark(CCfgTree* section, CCfgTree* own, const char* user, FString& mark) {
    FAuthentication::GetInternal().GetStore().FileDigest(user, mark);
    mark.AppendChar('\n');
    mark.AppendCString(section->GetString("auth_mode", ""));
    mark.AppendChar('\n');
    mark.AppendCString(own->GetString("auth", ""));
    mark.AppendChar('\n');
    mark.AppendCString(own->GetString("passwd", ""));
}

// The account section that decides a login's rights: the user's own, or
// else the first of its directory groups that has one (null when none has);
// its name (the user's or the group's) goes to name.
CCfgTree* AccountSection(CCfgTree* section, const char* user, const CMyStringListT& groups, const char** name) {
    CCfgTree* own = UserSection(section, user);
    *name = user;
    for (const CMyStringListT::Node* g = groups.head; own == nullptr && g != nullptr; g = g->next) {
        own = UserSection(section, g->Text());
        *name = g->Text();
    }
    return own;
}

}  // namespace

bool RemoteManager::StillPermitted(u32 mask, tResponse& response) {
    AccountStillStands();
    if ((m_privileges & mask) != 0) return true;
    response.Set(530, m_loginEnded.IsEmpty() ? kNoPrivileges : m_loginEnded.CStr());
    return false;
}

bool RemoteManager::AccountStillStands() {
    // The front-end privilege that a login with the write right took
    // (TMGVERSION) lasts only as long as that right.
    if ((m_privileges & (kPrivLoggedIn | kPrivTmg)) == 0 || m_loginSection.IsEmpty()) return true;
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    CCfgTree* section = snapshot != nullptr ? snapshot->GetSubTree("remotemanager") : nullptr;
    // Found again as the login found it: a user's own section added since
    // an LDAP group's login decides from then on.
    const char* ownName = nullptr;
    CCfgTree* own = section != nullptr ? AccountSection(section, m_userName.CStr(), m_loginGroups, &ownName) : nullptr;
    const char* lost = nullptr;
    if (own == nullptr) {
        lost = "the account was removed";
    } else if (strcasecmp(ownName, m_loginSection.CStr()) != 0) {
        lost = "the section that gives the account its rights changed";
    } else {
        const AccountGrant grant = GrantFor(own, m_clientAddress);
        FString_G mark;
        PasswordMark(section, own, m_userName.CStr(), mark);
        if (grant == AccountGrant::kNone)
            lost = "the account lost its rights";
        else if (m_loginWrite && grant != AccountGrant::kWrite)
            lost = "the account lost the write right";
        else if (!mark.Equals(m_passwordMark.CStr()))
            lost = "the account's password was changed";
    }
    ConfigSnapshot::ReleaseRef(snapshot);
    if (lost == nullptr) return true;
    // What the login gave goes: the write lock, the account's place, the
    // rights. A new login gets what the account has now.
    Log(LOGT_WARN, "logged out: %s since the login", lost);
    ReleaseWriteLock();
    ReleaseAccount();
    m_privileges = kPrivGui;
    m_loginSection.Empty();
    m_loginGroups.RemoveAll();
    m_passwordMark.Empty();
    m_loginEnded.Format("Not logged in: %s since the login, log in again", lost);
    return false;
}

bool RemoteManager::Authenticate(ConfigSnapshot* snapshot, const char* user, const char* password,
                                 CMyStringListT& groups) {
    CCfgTree* section = snapshot->GetSubTree("remotemanager");
    const int mode = section->GetChoice("auth_mode", 0, "internal_user", "ldap_group", nullptr);
    FAuthentication::Credentials credentials;
    credentials.user.SetCStr(user);
    credentials.password.SetCStr(password);
    if (mode == 1) {
        FAuthentication::Result result;
        if (!FAuthentication::GetLdap().Authenticate(credentials, result)) return false;
        for (CMyStringListT::Node* node = result.values.head; node != nullptr; node = node->next)
            groups.AddTail(node->Text());
        return true;
    }
    InternalUserStore& store = FAuthentication::GetInternal().GetStore();
    FString_G filed;
    store.FileDigest(user, filed);
    if (!filed.IsEmpty()) return store.Check(user, password) == InternalUserStore::kAccepted;
    // A user of the configuration only: its section's password in the
    // configuration of this login, unless the section says the system's
    // store decides. Never the password the store admitted for an earlier
    // configuration: a login under way while a changed one loads would
    // otherwise leave the old one admitted and the new one refused.
    CCfgTree* own = UserSection(section, user);
    const char* auth = own != nullptr ? own->GetString("auth", "") : "";
    const char* configured = own != nullptr ? own->GetString("passwd", "") : "";
    return strcasecmp(auth, "system") != 0 && configured[0] != 0 &&
           store.SetPasswordIfMatches(user, password, configured);
}

bool RemoteManager::cmd_LOGIN(RemoteManager& s, tRequest& request, tResponse& response) {
    if (request.count < 2) {
        response.Set(501, kSyntaxError);
        return true;
    }
    const char* user = request.head->Text();
    const char* password = request.head->next->Text();
    // A second login gives up what the first one had.
    s.ReleaseWriteLock();
    s.ReleaseAccount();
    s.m_loginSection.Empty();
    s.m_loginGroups.RemoveAll();
    s.m_passwordMark.Empty();
    s.m_loginEnded.Empty();
    s.m_userName.SetCStr(user);

    Server& server = Server::Get();
    LoginThrottle& throttle = server.GetThrottle();
    const u32 now = static_cast<u32>(time32(nullptr));
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    CCfgTree* section = snapshot != nullptr ? snapshot->GetSubTree("remotemanager") : nullptr;
    const char* failure = "Authentication failed, access denied.";
    const char* denial = "Not logged in, authentication failed";
    const char* access = nullptr;
    FString_G holderUser;
    FString_G holderAddress;
    i32 holderSince = 0;
    bool counts = true;  // the failure counts against the throttle
    bool busy = false;   // right credentials, but the account has no room
    bool plain = false;  // refused for want of TLS: a refusal like the limits'

    // A loopback peer that proved nothing has failures of its own: they
    // never slow the logins of the service's own users from that address.
    const char* throttleKey = s.m_unprovenKey[0] != 0 ? s.m_unprovenKey : s.m_clientAddress;
    const u32 wait = throttle.ClaimCheck(throttleKey, user, GetTickCount64());
    const bool unchecked = wait == LoginThrottle::kNoCheck;
    if (unchecked) {
        // The pair's checks are taken for longer than the longest delay
        // (many connections guessing at once): refused unchecked, after
        // that delay, so parallel guesses gain nothing.
        Sleep(LoginThrottle::kMaxDelayMs);
        counts = false;
    } else if (wait != 0) {
        Sleep(wait);
    }

    if (unchecked) {
        // Refused without a check (see above).
        failure = "Authentication not checked (the name is tried by many connections at once), access denied.";
    } else if (!s.m_connection.IsTlsActive() && !s.m_provenLocal && !s.IsLoopbackPeer()) {
        // Passwords never cross the network in clear text.
        denial = "Not logged in, STARTTLS required";
        failure = "Login without TLS refused, access denied.";
        counts = false;
        plain = true;
    } else if (section != nullptr) {
        CMyStringListT groups;
        if (s.Authenticate(snapshot, user, password, groups)) {
            const char* ownName = nullptr;  // the user's or its group's
            CCfgTree* own = AccountSection(section, user, groups, &ownName);
            const AccountGrant grant = own != nullptr ? GrantFor(own, s.m_clientAddress) : AccountGrant::kNone;
            if (grant != AccountGrant::kNone) {
                const bool write = grant == AccountGrant::kWrite;
                if (!s.HoldAccount(user)) {
                    busy = true;
                    counts = false;
                } else {
                    s.m_privileges = kPrivLoggedIn;
                    access = "read";
                    // Every later command checks the account against what
                    // it is then (AccountStillStands).
                    s.m_loginSection.AssignCStr(ownName);
                    for (const CMyStringListT::Node* g = groups.head; g != nullptr; g = g->next)
                        s.m_loginGroups.AddTail(g->Text());
                    s.m_loginWrite = write;
                    PasswordMark(section, own, user, s.m_passwordMark);
                    if (write) {
                        s.m_privileges |= kPrivWriteRight;
                        if (server.TryTakeWriteLock(user, s.m_clientAddress)) {
                            s.m_holdsWriteLock = true;
                            s.m_privileges |= kPrivWrite;
                            access = "write";
                        } else {
                            server.GetWriteLockHolder(holderUser, holderAddress, &holderSince);
                            access = "write_locked";
                        }
                    }
                }
            }
        }
    }
    ConfigSnapshot::ReleaseRef(snapshot);

    if (busy) {
        // Not the credentials: the account has as many sessions as it may.
        server.GetLimits().LogRefusal(s.m_clientAddress, "too many sessions of one account, login refused", now);
        s.m_userName.Empty();
        response.Set(SessionLimits::kBusyStatus, "Too many sessions of this account, try again later");
        return true;
    }
    if (access == nullptr) {
        if (plain) {
            // A client repeating it would write a line per attempt: logged
            // with the other refusals, at most once per interval.
            FString_G peer;
            peer.Format("%s@%s", user, s.m_clientAddress);
            server.GetLimits().LogRefusal(peer.CStr(), failure, now);
        } else {
            s.Log(LOGT_WARN, "%s", failure);
        }
        s.m_userName.Empty();
        if (counts) {
            // Slows guessing down; the right password is never refused.
            u32 delay = throttle.Failed(throttleKey, user, GetTickCount64());
            if (delay != 0) Sleep(delay);
        }
        response.Set(530, denial);
        return true;
    }
    throttle.Succeeded(throttleKey, user);
    server.GetLimits().Prove(s.m_shareKey);
    s.m_connection.SetTimeout(kTimeoutLoggedInMs);
    response.AddWord(access);
    if (!holderUser.IsEmpty()) {
        response.AddWord(holderUser.CStr());
        response.AddWord(holderAddress.CStr());
        // Since when (seconds since 1970), so that the client can say how
        // long the other session has held the lock.
        response.AddNumber(holderSince);
        s.Log(LOGT_INFO, "%s-privileges applied (locked by %s@%s), Logged in", access, holderUser.CStr(),
              holderAddress.CStr());
    } else {
        s.Log(LOGT_INFO, "%s-privileges applied, Logged in", access);
    }
    response.Set(230, "Logged in");
    return true;
}
