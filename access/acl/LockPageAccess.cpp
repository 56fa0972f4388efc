// The lock-page session operations that read the configuration, steer the
// access-control context and store data-collector submissions.

#include <stdlib.h>
#include <string.h>

#include "access/acl/AccessControlContext.h"
#include "access/acl/DataCollectorForm.h"
#include "config/ConfigSnapshot.h"
#include "core/containers/CMyHashTable.h"
#include "core/winport/ThreadClock.h"
#include "net/client/LockPageSession.h"
#include "service/reporting/DataCollectorStoreBase.h"

namespace {

// A number of the current configuration; def when absent or not a number.
i64 SettingOf(const char* path, i64 def) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    i64 value = def;
    if (snapshot != nullptr) {
        const char* text = snapshot->GetPathStringF(nullptr, "%s", path);
        char* end = nullptr;
        if (text != nullptr && text[0] != 0) {
            const long long n = strtoll(text, &end, 10);
            // strtoll leaves end at text when it finds no digits, and def stays; "90s" gives 90.
            if (end != text) value = n;
        }
        ConfigSnapshot::ReleaseRef(snapshot);
    }
    return value;
}

// Seconds of one lock-page period: "session_timeout" when not negative,
// else the top-level "ignore_Welcome_timeout".
u64 PeriodSeconds() {
    // The default of -1 sends an absent setting down the same path as a negative one. A configured
    // 0 is kept and gives a period of no length.
    const i64 seconds = SettingOf("access/lockpage/session_timeout", -1);
    if (seconds >= 0) return static_cast<u64>(seconds);
    const i64 fallback = SettingOf("ignore_Welcome_timeout", 3600);
    return fallback >= 0 ? static_cast<u64>(fallback) : 3600;
}

const char* ValueOf(const CMyHashTable& values, const char* key) {
    const CMyHashTable::Entry* e = values.Find(key);
    if (e == nullptr) return nullptr;
    // Null means the key is absent, while a key sent without a value gives an empty text.
    // SubmitForm relies on the difference: a mandatory field that was sent empty counts as
    // present.
    return e->valueSize > 0 ? static_cast<const char*>(e->value) : "";
}

// Equal texts, in a time that depends only on the length of known.
bool SameText(const char* known, u32 knownLength, const char* given) {
    u8 difference = 0;
    u32 i = 0;
    for (; i < knownLength; ++i) {
        const u8 g = static_cast<u8>(given[i]);
        difference |= static_cast<u8>(g ^ static_cast<u8>(known[i]));
        if (g == 0) return false;  // shorter: the rest of given is not there
    }
    // Rejects a longer text: known "abc" and given "abcd" agree for three bytes, but given[3] is
    // not the end.
    return difference == 0 && given[i] == 0;
}

}  // namespace

// Turns the session's timers into the lockState that AuthLockpage::Evaluate reads as bits. Within
// a running period, a zero deadline means nothing is left to confirm and gives 1; a running
// deadline gives 5. A deadline that has passed with tries left falls through to the code for an
// ended period.
void LockPageSession::Check(LockPageSession& session, AccessControlContext& context) {
    const u32 now = GetTickMs();
    const i32 periodEnd = session.GetPeriodEnd();
    const i32 deadline = session.GetConfirmDeadline();
    if (IsRunning(periodEnd, now)) {
        if (deadline == 0) {
            context.lockState = 1;
            return;
        }
        if (IsRunning(deadline, now)) {
            context.lockState = 5;
            return;
        }
        if (__atomic_load_n(&session.m_triesLeft, __ATOMIC_SEQ_CST) <= 0) {
            context.lockState = 8;
            return;
        }
    }
    // States 1 and 5 have the lowest bit set: the walk could go past the lock page, so it must
    // start over. With 0 or 6 AuthLockpage asks for the page anyway.
    if ((context.lockState & 1) != 0) {
        // Begin clears the lock state: the start over is what 6 says.
        context.Begin();
        context.lockState = 6;
    }
}

void LockPageSession::Refresh(LockPageSession& session, bool formPending) {
    if (formPending) return;
    if (IsRunning(session.GetPeriodEnd(), GetTickMs())) return;
    if (!session.m_lock.Lock()) return;
    // Another thread may have started the period between the first test and the lock; starting it
    // again would extend it and clear its deadline.
    if (IsRunning(session.GetPeriodEnd(), GetTickMs())) {
        session.m_lock.Unlock();
        return;
    }
    // Cleared before the new period end is stored. Check reads the two in the opposite order, so
    // it does not pair a new period with the old deadline.
    __atomic_store_n(&session.m_confirmDeadline, 0, __ATOMIC_SEQ_CST);
    session.StartPeriodAndUnlock();
}

// The caller must hold m_lock; it is released here, after the period end is stored.
void LockPageSession::StartPeriodAndUnlock() {
    __atomic_store_n(&m_trafficKiB, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&m_periodEnd, TickAfter(GetTickMs(), PeriodSeconds() * 1000), __ATOMIC_SEQ_CST);
    m_lock.Unlock();
}

i32 LockPageSession::SubmitForm(LockPageSession& session, const FAccessControl::DataCollectorForm& form,
                                const CMyHashTable& values, u32 sourceIPv4, u32 routerIPv4, FString& idText,
                                FString& email) {
    bool complete = true;
    for (CMyHashTable::Entry* e = form.fields.GetFirst(); e != nullptr;) {
        auto* field = static_cast<FAccessControl::DataCollectorForm::Field*>(e->value);
        if (field->mandatory && ValueOf(values, field->key.CStr()) == nullptr) complete = false;
        if (!form.fields.GetNext(e)) break;
    }
    if (!session.m_lock.Lock()) return kSubmitIncomplete;
    const u32 now = GetTickMs();
    const bool running = IsRunning(session.GetPeriodEnd(), now);
    if (running) {
        const i32 deadline = session.GetConfirmDeadline();
        if (IsRunning(deadline, now)) {
            session.m_lock.Unlock();
            return kSubmitAwaitingConfirmation;
        }
    } else {
        // Tokens of an ended period are dropped. Those of a running period stay, so
        // ConfirmSubmission accepts an earlier token as well as the newest.
        session.m_pending.Empty();
    }
    DataCollectorToken token;
    if (complete && !DataCollectorToken::MakeRandom(&token)) complete = false;
    if (complete) {
        DataCollectorStoreBase::Session stored;
        memcpy(stored.token, &token, sizeof token);
        stored.formName = const_cast<FString_G&>(form.name).CStr();
        stored.clientAddress = sourceIPv4;
        stored.routerAddress = routerIPv4;
        stored.fields = &values;
        if (DataCollectorStoreBase* store = DataCollectorStoreBase::Instance()) store->AddSession(stored);
        session.m_pending.Append(&token, sizeof token);
        const char* address = ValueOf(values, "email");
        email.AssignCStr(address != nullptr ? address : "");
        char text[DataCollectorToken::kTextSize];
        token.Text(text);
        idText.AssignCStr(text);
    }
    const i64 confirmSeconds = SettingOf("access/lockpage/datacollector/confirm_timeout", 300);
    // A timeout of 300 gives a deadline 300000 ms ahead. An incomplete submission gets the present
    // moment instead of 0, since Check takes 0 to mean that nothing is left to confirm and would
    // set state 1.
    __atomic_store_n(&session.m_confirmDeadline,
                     complete ? TickAfter(now, static_cast<u64>(confirmSeconds > 0 ? confirmSeconds : 0) * 1000)
                              : TickAfter(now, 0),
                     __ATOMIC_SEQ_CST);
    if (running) {
        __atomic_sub_fetch(&session.m_triesLeft, 1, __ATOMIC_SEQ_CST);
        session.m_lock.Unlock();
    } else {
        // This submission is the first of the period's tries.
        i64 tries = SettingOf("access/lockpage/datacollector/confirm_tries", 3) - 1;
        // A setting of 3 leaves 2 tries; 0 gives -1 and is raised to 0. The upper limit makes the
        // value fit the cast to i32.
        if (tries < 0) tries = 0;
        if (tries > 0x7fffffff) tries = 0x7fffffff;
        __atomic_store_n(&session.m_triesLeft, static_cast<i32>(tries), __ATOMIC_SEQ_CST);
        session.StartPeriodAndUnlock();
    }
    return complete ? kSubmitStored : kSubmitIncomplete;
}

bool LockPageSession::ConfirmSubmission(LockPageSession& session, const char* idText) {
    if (!IsRunning(session.GetPeriodEnd(), GetTickMs()) || session.GetConfirmDeadline() == 0) return false;
    if (!session.m_lock.Lock()) return false;
    // Tested again under the lock: another thread may have confirmed in the meantime and set the
    // deadline to 0.
    if (session.GetConfirmDeadline() == 0 || idText == nullptr || idText[0] == 0) {
        session.m_lock.Unlock();
        return false;
    }
    const u32 count = session.GetPendingCount();
    const auto* tokens = reinterpret_cast<const DataCollectorToken*>(session.m_pending.Data());
    // Every pending token is compared, so the time tells nothing about
    // which one (if any) matched.
    i64 match = -1;
    for (u32 i = count; i-- > 0;) {
        DataCollectorToken token;
        memcpy(&token, tokens + i, sizeof token);
        char text[DataCollectorToken::kTextSize];
        token.Text(text);
        // SameText stands first so that a match already found does not skip it. As the loop counts
        // down, the last appended token that matches wins.
        if (SameText(text, static_cast<u32>(strlen(text)), idText) && match < 0) match = i;
    }
    if (match < 0) {
        session.m_lock.Unlock();
        return false;
    }
    u8 key[DataCollectorStoreBase::kTokenSize];
    // Copied out first: tokens points into m_pending, which is emptied below.
    memcpy(key, tokens + match, sizeof key);
    __atomic_store_n(&session.m_confirmDeadline, 0, __ATOMIC_SEQ_CST);
    session.m_pending.Empty();
    session.m_lock.Unlock();
    if (DataCollectorStoreBase* store = DataCollectorStoreBase::Instance()) store->ConfirmEmail(key);
    return true;
}
