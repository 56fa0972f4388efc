#pragma once
// Holds an FMutex for one scope, so that it is released on every way out,
// exceptions included.

#include "core/sync/FMutex.h"

class FMutexHold {
public:
    explicit FMutexHold(FMutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~FMutexHold() { m_mutex.Unlock(); }
    FMutexHold(const FMutexHold&) = delete;
    FMutexHold& operator=(const FMutexHold&) = delete;

private:
    FMutex& m_mutex;
};
