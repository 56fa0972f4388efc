#include "service/base/Module.h"

#include <strings.h>

#include <cstdlib>

#include <exception>

#include "core/errors/FX_Exceptions.h"
#include "core/strings/FString.h"
#include "core/sync/FEvent.h"
#include "core/winport/ThreadClock.h"
#include "streams/ffile/FLogException.h"
#include "service/base/ModuleQueue.h"
#include "service/base/StartFailures.h"

namespace {

// Head of the registration list, newest first.
Module* g_modules = nullptr;

} // namespace

bool Module::PointerArray::Append(Module* m) {
    if (count == capacity) {
        u64 newCapacity = capacity + growStep;
        if (newCapacity < capacity || newCapacity > ~u64(0) / sizeof(Module*)) return false;
        void* grown = std::realloc(items, newCapacity * sizeof(Module*));
        if (grown == nullptr) return false;
        items = static_cast<Module**>(grown);
        capacity = newCapacity;
    }
    items[count++] = m;
    return true;
}

void Module::PointerArray::RemoveAll(Module* m) {
    u64 kept = 0;
    for (u64 i = 0; i < count; i++)
        if (items[i] != m) items[kept++] = items[i];
    count = kept;
}

Module* Module::GetFirstModule() { return g_modules; }

Module::Module(const char* name, const char* dependencies) : m_name(name) {
    m_timerLink.owner = this;
    if (dependencies != nullptr) {
        m_pending = new CMyStringListT;
        m_pending->AddTokens(dependencies, " ", nullptr, true);
        if (m_pending->count == 0) {
            delete m_pending;
            m_pending = nullptr;
        }
    }

    // The modules this one names, among those constructed before it.
    for (CMyStringListT::Node* node = m_pending != nullptr ? m_pending->head : nullptr; node != nullptr;) {
        CMyStringListT::Node* following = node->next;
        for (Module* m = g_modules; m != nullptr; m = m->m_next) {
            if (strcasecmp(m->m_name, node->Text()) == 0) {
                // Dropping the last name frees the list; following is then
                // null as well.
                DropPending(node);
                LinkTo(m);
                break;
            }
        }
        node = following;
    }

    // The modules constructed before this one that named it.
    for (Module* m = g_modules; m != nullptr; m = m->m_next) {
        if (CMyStringListT::Node* node = m->FindPending(m_name)) {
            m->DropPending(node);
            m->LinkTo(this);
        }
    }

    m_next = g_modules;
    g_modules = this;
}

Module::~Module() {
    m_timerLink.Unlink();
    for (Module** link = &g_modules; *link != nullptr; link = &(*link)->m_next) {
        if (*link == this) {
            *link = m_next;
            break;
        }
    }
    for (u64 i = 0; i < m_dependencies.count; i++) m_dependencies.At(i)->m_dependents.RemoveAll(this);
    for (u64 i = 0; i < m_dependents.count; i++) m_dependents.At(i)->m_dependencies.RemoveAll(this);
    std::free(m_dependencies.items);
    std::free(m_dependents.items);
    delete m_pending;
}

void Module::LinkTo(Module* provider) {
    // Either append may fail only when memory is exhausted; the link is then
    // left out on both sides rather than half made.
    if (!m_dependencies.Append(provider)) return;
    if (!provider->m_dependents.Append(this)) m_dependencies.count--;
}

void Module::DropPending(CMyStringListT::Node* node) {
    m_pending->RemoveAt(node);
    if (m_pending->count == 0) {
        delete m_pending;
        m_pending = nullptr;
    }
}

CMyStringListT::Node* Module::FindPending(const char* name) const {
    if (m_pending == nullptr) return nullptr;
    for (CMyStringListT::Node* node = m_pending->head; node != nullptr; node = node->next)
        if (strcasecmp(node->Text(), name) == 0) return node;
    return nullptr;
}

void Module::NotifyDependents() { NotifyDependents(ModuleQueue::Global()); }

void Module::NotifyDependents(ModuleQueue& queue) {
    for (u64 i = m_dependents.count; i-- > 0;) queue.Push(new QueueEntry::Notify(m_dependents.At(i), true));
}

void Module::PostTaskAndWait(Module* module) { PostTaskAndWait(module, ModuleQueue::Global()); }

void Module::PostTaskAndWait(Module* module, ModuleQueue& queue) {
    QueueEntry::Task task(module, false);
    queue.Push(&task);
    task.Wait(-1);
}

bool Module::PostTaskAndWait(Module* module, ModuleQueue& queue, u32 timeoutMs) {
    // On the heap: a task given up on outlives this call.
    QueueEntry::Task* task = new QueueEntry::Task(module, false);
    queue.Push(task);
    if (!task->Wait(static_cast<i32>(timeoutMs))) {
        if (task->Abandon()) return false;
        // The update has started: its outcome is the answer.
        task->Wait(-1);
    }
    delete task;
    return true;
}

namespace {

// A task that runs no update: its completion says that every entry queued
// before it has run.
class Barrier : public Module::QueueEntry::Task {
public:
    Barrier() : Task(nullptr, false) {}
    bool Start() override {
        Task::Start();
        return false;
    }
};

}  // namespace

bool Module::WaitForQueuedUpdates(ModuleQueue& queue, u32 timeoutMs) {
    const u32 start = GetTickCount();
    for (;;) {
        const u32 spent = GetTickCount() - start;
        if (spent >= timeoutMs) return false;
        const u64 before = queue.PushedCount();
        Barrier* barrier = new Barrier;
        queue.Push(barrier);
        if (!barrier->Wait(static_cast<i32>(timeoutMs - spent))) {
            if (barrier->Abandon()) return false;
            barrier->Wait(-1);
        }
        delete barrier;
        // Nothing but the barrier was queued meanwhile: the updates that
        // the entries before it posted in turn have run too.
        if (queue.PushedCount() == before + 1) return true;
    }
}

void Module::QueueEntry::Notify::Complete() {
    if (owned) delete this;
}

bool Module::QueueEntry::Notify::Wait(i32) { return true; }

Module::QueueEntry::Task::Task(Module* module, bool owned) : QueueEntry(module, owned), m_event(new FEvent(0)) {}

Module::QueueEntry::Task::~Task() { delete m_event; }

bool Module::QueueEntry::Task::Start() {
    if (owned) return true;
    // Either the update starts or the poster withdraws the task, never both.
    u32 expected = kPending;
    return __atomic_compare_exchange_n(&m_state, &expected, kRunning, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void Module::QueueEntry::Task::Complete() {
    if (owned) {
        m_event->Set();
        delete this;
        return;
    }
    // A withdrawn task was left to this call; nobody waits for it.
    if (__atomic_load_n(&m_state, __ATOMIC_ACQUIRE) == kAbandoned) {
        delete this;
        return;
    }
    // The poster of a task that is not owned may destroy it as soon as the
    // event is set: nothing of the entry is touched after that.
    m_event->Set();
}

bool Module::QueueEntry::Task::Abandon() {
    u32 expected = kPending;
    return __atomic_compare_exchange_n(&m_state, &expected, kAbandoned, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

bool Module::QueueEntry::Task::Wait(i32 ms) { return m_event->Wait(ms < 0 ? INFINITE : static_cast<u32>(ms)) != 0; }

bool Module::RunUpdate(Module* module, ErrorCallback onError) {
    // Every handler reports while its exception, which may own the text,
    // still lives.
    auto report = [module, onError](const char* what) {
        FString_G text;
        text.Format("Module %s: %s", module->GetName(), what);
        StartFailures::Set(module, StartFailures::kModuleUpdate, text.CStr());
        if (onError != nullptr) onError(module, what);
        return false;
    };
    try {
        module->Update();
        StartFailures::Set(module, StartFailures::kModuleUpdate, nullptr);
        return true;
    } catch (FLogException& e) {
        return report(e.GetText());
    } catch (const FX_MediaError& e) {
        return report(e.GetText() != nullptr ? e.GetText() : "media error");
    } catch (const FX_NoMem&) {
        return report("out of memory");
    } catch (const std::exception& e) {
        return report(e.what());
    } catch (...) {
        return report("unknown exception");
    }
}
