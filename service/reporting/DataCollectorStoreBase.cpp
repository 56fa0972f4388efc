/*
 * Keeps the process-wide pointer to the data-collector store: the constructor sets it, Instance
 * reads it, and the destructor clears it only while it still points to that object.
 */
#include "service/reporting/DataCollectorStoreBase.h"

namespace {

DataCollectorStoreBase* g_instance = nullptr;

} // namespace

DataCollectorStoreBase::DataCollectorStoreBase() { __atomic_store_n(&g_instance, this, __ATOMIC_SEQ_CST); }

DataCollectorStoreBase::~DataCollectorStoreBase() {
    DataCollectorStoreBase* self = this;
    __atomic_compare_exchange_n(&g_instance, &self, nullptr, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

DataCollectorStoreBase* DataCollectorStoreBase::Instance() { return __atomic_load_n(&g_instance, __ATOMIC_SEQ_CST); }
