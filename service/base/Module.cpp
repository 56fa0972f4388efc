#include "service/base/Module.h"

#include <strings.h>

#include <cstdlib>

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
