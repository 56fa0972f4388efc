/*
 * Keeps track of graph nodes and deletes them in bulk. Each node adds itself to a process-wide
 * count and, when its thread has a registry installed, to that registry; its destructor undoes
 * both. A graph can go in two ways: the root's destructor follows the links through a CollectSet,
 * while NodeRegistry::DeleteAll needs no links and takes whatever was registered. Both tables use
 * the pointer value itself as the key, so a node is held once.
 */
#include "access/acl/ACLobject.h"

#include <cstdlib>

#include "access/acl/AccessControlContext.h"
#include "core/errors/FX_Exceptions.h"

namespace FAccessControl {

namespace {

i32 g_liveNodes = 0;
thread_local NodeRegistry* t_registry = nullptr;

constexpr i32 kPointerKey = static_cast<i32>(sizeof(void*));

}  // namespace

ACLobject::ACLobject() {
    __atomic_add_fetch(&g_liveNodes, 1, __ATOMIC_RELAXED);
    if (t_registry != nullptr) {
        ACLobject* self = this;
        // The key is the bytes of the pointer, not of the object. A constructor that throws gets
        // no destructor call, so the count is taken back here before the throw.
        if (t_registry->m_nodes.Set(&self, nullptr, 0) == nullptr) {
            __atomic_sub_fetch(&g_liveNodes, 1, __ATOMIC_RELAXED);
            throw FX_NoMem();
        }
    }
}

ACLobject::~ACLobject() {
    __atomic_sub_fetch(&g_liveNodes, 1, __ATOMIC_RELAXED);
    if (t_registry != nullptr) {
        ACLobject* self = this;
        t_registry->m_nodes.Remove(&self, nullptr);
    }
}

i32 ACLobject::GetLiveCount() { return __atomic_load_n(&g_liveNodes, __ATOMIC_RELAXED); }

RootObject::~RootObject() {
    CollectSet set;
    // The walk starts at next, so the root, which is already being destroyed, does not enter the
    // set and is not deleted a second time.
    set.Visit(next);
    set.Drain();
    next = nullptr;
    set.DeleteAll();
}

void EndOfList::Evaluate(AccessControlContext& context) { context.Return(-1); }

CollectSet::CollectSet() {
    if (!m_seen.Init(1024, 1, ~u64(0), kPointerKey))
        throw FX_NoMem();
}

CollectSet::~CollectSet() { free(m_pending); }

void CollectSet::Visit(ACLobject* node) {
    if (node == nullptr || m_seen.Find(&node) != nullptr)
        return;
    // Room is made before the node is marked as seen, so a failed realloc leaves the set as it
    // was. Capacity goes 256, 512, 1024.
    if (m_pendingCount == m_pendingCapacity) {
        const u64 capacity = m_pendingCapacity != 0 ? m_pendingCapacity * 2 : 256;
        void* grown = realloc(m_pending, capacity * sizeof(ACLobject*));
        if (grown == nullptr)
            throw FX_NoMem();
        m_pending = static_cast<ACLobject**>(grown);
        m_pendingCapacity = capacity;
    }
    if (m_seen.Set(&node, nullptr, 0) == nullptr)
        throw FX_NoMem();
    m_pending[m_pendingCount++] = node;
}

void CollectSet::Drain() {
    while (m_pendingCount > 0) {
        ACLobject* node = m_pending[--m_pendingCount];
        node->Collect(*this);
    }
}

void CollectSet::DeleteAll() {
    // Every node is deleted once; a deleted node's destructor touches only
    // its own members, never the nodes it points to.
    const u64 buckets = m_seen.GetBucketCount();
    for (u64 i = 0; i < buckets; ++i) {
        for (CMyHashTable::Entry* e = m_seen.GetBucketHead(i); e != nullptr; e = e->next) {
            ACLobject* node;
            __builtin_memcpy(&node, e->Key(), sizeof node);
            // The entry belongs to the table, not to the node, so e->next stays readable after the
            // delete.
            delete node;
        }
    }
    m_seen.RemoveAll();
    m_pendingCount = 0;
}

NodeRegistry::NodeRegistry() {
    if (!m_nodes.Init(4096, 1, ~u64(0), kPointerKey))
        throw FX_NoMem();
}

NodeRegistry::~NodeRegistry() { Uninstall(); }

void NodeRegistry::Install() { t_registry = this; }

void NodeRegistry::Uninstall() {
    // Another registry may have been installed since; destroying this one must not detach it.
    if (t_registry == this)
        t_registry = nullptr;
}

void NodeRegistry::DeleteAll() {
    // Deleting a node removes it from the registry (its destructor), so
    // take the nodes out first and delete them afterwards.
    const bool installed = t_registry == this;
    Uninstall();
    const u64 buckets = m_nodes.GetBucketCount();
    for (u64 i = 0; i < buckets; ++i) {
        for (CMyHashTable::Entry* e = m_nodes.GetBucketHead(i); e != nullptr; e = e->next) {
            ACLobject* node;
            __builtin_memcpy(&node, e->Key(), sizeof node);
            delete node;
        }
    }
    m_nodes.RemoveAll();
    if (installed)
        Install();
}

}  // namespace FAccessControl
