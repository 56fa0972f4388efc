#pragma once
// Critical sections: recursive mutexes under their Windows names. The owning
// thread may enter again and must leave as often as it entered.

#include <pthread.h>

using CRITICAL_SECTION = pthread_mutex_t;

// Sets the section up as a recursive mutex.
void InitializeCriticalSection(CRITICAL_SECTION* section);

// Each returns the mutex's error code (0 on success) and also stores it as
// the thread's last error.
int EnterCriticalSection(CRITICAL_SECTION* section);
int LeaveCriticalSection(CRITICAL_SECTION* section);
int DeleteCriticalSection(CRITICAL_SECTION* section);
