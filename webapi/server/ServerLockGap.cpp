/*
 * Lets a thread drop the server lock during a slow exchange: one scope records per thread which
 * lock may go, the other saves the request state, clears it and unlocks, then relocks and restores
 * in its destructor.
 */
#include "webapi/server/ServerLockGap.h"

#include "core/sync/FMutex.h"
#include "webapi/server/Session.h"

namespace WebApi {

namespace {

// The server lock the calling thread may release (see ReleasableServerLock).
thread_local FMutex* t_releasable = nullptr;

}  // namespace

ReleasableServerLock::ReleasableServerLock(FMutex& lock) : m_previous(t_releasable) { t_releasable = &lock; }

ReleasableServerLock::~ReleasableServerLock() { t_releasable = m_previous; }

ServerLockGap::ServerLockGap() {
    FMutex* lock = t_releasable;
    // The pointer stays set during a gap, so a nested gap is stopped by the ownership test and
    // leaves relocking to the outer one.
    if (lock == nullptr || !lock->IsHeldByCaller()) return;
    RequestState& state = Request();
    m_session = CurrentSession();
    m_configText = state.configText;
    m_update = state.update;
    m_readAllowed = state.readAllowed;
    m_pendingValue.AssignFString(state.pendingValue);
    m_jsonDocument = state.jsonDocument;
    // Saved before SetCurrentSession(nullptr) below, which itself overwrites this field with null.
    m_readOnlyAccount = state.readOnlyAccount;
    // The next holder starts from a clean state, as every request does.
    SetCurrentSession(nullptr);
    state.configText = nullptr;
    state.update = nullptr;
    state.readAllowed = false;
    state.pendingValue.Empty();
    state.jsonDocument = nullptr;
    state.readOnlyAccount = nullptr;
    m_lock = lock;
    m_lock->Unlock();
}

ServerLockGap::~ServerLockGap() {
    if (m_lock == nullptr) return;
    // Comes before any restoring: until the lock is held again, the state may be serving another
    // thread's request.
    m_lock->Lock();
    RequestState& state = Request();
    SetCurrentSession(m_session);
    state.configText = m_configText;
    state.update = m_update;
    state.readAllowed = m_readAllowed;
    state.pendingValue.AssignFString(m_pendingValue);
    state.jsonDocument = m_jsonDocument;
    state.readOnlyAccount = m_readOnlyAccount;
}

}  // namespace WebApi
