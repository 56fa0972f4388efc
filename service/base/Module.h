#pragma once
// Module: base of the service's long-lived components that depend on the
// configuration or on each other (the configuration manager "config", the
// listeners, the scanner, the named log objects ...). A module has a name and
// a list of the names of the modules it depends on; each module is linked
// with the modules it depends on and with those that depend on it, whatever
// the order in which they are constructed. After a module changes, its
// dependents re-apply their settings through their update operation, which
// runs on the main thread.
//
// Modules are constructed during static initialisation, before any thread
// starts, and live for the whole process: the registration list and the
// dependency arrays are not locked.

#include "core/containers/CMyStringListT.h"
#include "core/winport/WinTypes.h"

class FEvent;
class ModuleQueue;

class Module {
public:
    // The link of a module on the timer wheel; also the shape of a wheel
    // slot, so that unlinking the first link of a slot works like any other.
    // Both fields are null while the module is not on the wheel.
    struct TimerLink {
        TimerLink** prev = nullptr;  // the pointer that points to this link
        TimerLink* next = nullptr;
        Module* owner = nullptr;     // null for a wheel slot

        // Takes the link out of its chain and clears it; nothing when it is
        // on none.
        void Unlink() {
            if (prev == nullptr) return;
            *prev = next;
            if (next != nullptr) next->prev = prev;
            prev = nullptr;
            next = nullptr;
        }
    };

    // An entry of the module queue: the main loop runs the module's update,
    // then calls Complete.
    class QueueEntry {
    public:
        class Notify;
        class Task;

        QueueEntry(Module* module, bool owned) : owned(owned), module(module) {}
        virtual ~QueueEntry() = default;
        QueueEntry(const QueueEntry&) = delete;
        QueueEntry& operator=(const QueueEntry&) = delete;

        // Called by the main loop before the module's update: false when the
        // poster has withdrawn the entry, whose update is then skipped.
        virtual bool Start() { return true; }
        // Called by the main loop after the module's update ran (or failed,
        // or was skipped). An owned entry deletes itself here.
        virtual void Complete() = 0;
        // Waits up to ms milliseconds (negative: no limit) for the entry's
        // completion; true when it completed.
        virtual bool Wait(i32 ms) = 0;

        bool owned;
        Module* module;
    };

    // A growing array of module pointers; it grows by one step at a time.
    struct PointerArray {
        u64 growStep = 16;
        u64 capacity = 0;
        u64 count = 0;
        Module** items = nullptr;

        // Appends m; false (nothing written) when the array cannot grow.
        bool Append(Module* m);
        // Removes every occurrence of m, keeping the order of the others.
        void RemoveAll(Module* m);
        Module* At(u64 i) const { return items[i]; }
    };

    // Registers the module under name (a constant text, not copied) with the
    // dependency names in dependencies (may be null): names are separated by
    // blanks; a name in double quotes may contain blanks. Every name is
    // matched without regard to case against the modules constructed before
    // and after this one.
    Module(const char* name, const char* dependencies);
    // Unlinks the module from the registration list, from the timer wheel and
    // from the modules it is linked with, and frees its arrays and pending
    // names.
    virtual ~Module();

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Re-applies the module's settings; called only on the main thread.
    virtual void Update() = 0;

    // Called with the module and the text of an exception that left its
    // update operation.
    using ErrorCallback = void (*)(Module* module, const char* what);
    // Calls module->Update(); an exception that leaves it is caught and its
    // text handed to onError (may be null), so one failing module never ends
    // the loop that runs the updates. False when the update threw.
    static bool RunUpdate(Module* module, ErrorCallback onError);

    // Posts one owned Notify entry for every dependent, from the last of the
    // dependents array to the first, without waiting: the updates then run
    // for the modules constructed after this one (newest first), then for
    // those constructed before it (oldest first).
    void NotifyDependents();
    void NotifyDependents(ModuleQueue& queue);
    // Posts a task for module and waits without limit until the main loop
    // has run its update. Never call it on the main thread: the loop would
    // wait for itself.
    static void PostTaskAndWait(Module* module);
    static void PostTaskAndWait(Module* module, ModuleQueue& queue);
    // The same, but waits at most timeoutMs (below 2^31): false when the
    // update has not started by then. The task is then withdrawn: it stays
    // queued, and the main loop skips its update and frees it when it comes
    // to it. An update that has started by then is waited for to its end
    // (true).
    static bool PostTaskAndWait(Module* module, ModuleQueue& queue, u32 timeoutMs);

    // Waits until every update queued so far has run, and the updates those
    // queued in turn (a change that ripples through its dependents), at
    // most timeoutMs in all: false when that time ran out. Never call it on
    // the main thread.
    static bool WaitForQueuedUpdates(ModuleQueue& queue, u32 timeoutMs);

    const char* GetName() const { return m_name; }
    // The next module of the registration list (constructed before this one).
    Module* GetNext() const { return m_next; }
    // The modules that depend on this one, in notification-array order: first
    // those constructed before it (newest first), then those constructed
    // after it (in order of construction).
    const PointerArray& GetDependents() const { return m_dependents; }
    // The modules this one depends on, of those that exist.
    const PointerArray& GetDependencies() const { return m_dependencies; }
    // Declared dependency names that no module has matched yet; null when
    // there are none.
    const CMyStringListT* GetPendingDependencies() const { return m_pending; }

    // The newest registered module; walk on with GetNext.
    static Module* GetFirstModule();

private:
    // Links this module as a dependent of provider.
    void LinkTo(Module* provider);
    // Removes the pending name node and frees the list when it is empty.
    void DropPending(CMyStringListT::Node* node);
    // The first pending name that equals name without regard to case.
    CMyStringListT::Node* FindPending(const char* name) const;

    friend class ModuleTimer;

    Module* m_next = nullptr;
    const char* m_name;
    PointerArray m_dependents;
    PointerArray m_dependencies;
    CMyStringListT* m_pending = nullptr;
    // Used only by the timer wheel, on the main thread.
    TimerLink m_timerLink;
};

// A notification: completes at once and never waits.
class Module::QueueEntry::Notify : public Module::QueueEntry {
public:
    Notify(Module* module, bool owned) : QueueEntry(module, owned) {}
    void Complete() override;
    bool Wait(i32 ms) override;
};

// A task whose poster waits for it: Complete sets its event (automatic
// reset), then deletes the entry when it is owned. A task that is not owned
// may be withdrawn by its poster until its update starts; Complete then
// deletes it instead.
class Module::QueueEntry::Task : public Module::QueueEntry {
public:
    // Throws FX_ObjectCreate when the event cannot be made.
    Task(Module* module, bool owned);
    ~Task() override;
    bool Start() override;
    void Complete() override;
    bool Wait(i32 ms) override;
    // The poster of a task that is not owned gives up waiting: true when
    // the update has not started yet, which then never runs, and the main
    // loop deletes the task; false when it has started (the poster waits
    // for the completion and still owns the task).
    bool Abandon();

private:
    static constexpr u32 kPending = 0;
    static constexpr u32 kRunning = 1;
    static constexpr u32 kAbandoned = 2;

    FEvent* m_event;
    u32 m_state = kPending;  // atomic access only
};
