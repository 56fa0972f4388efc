#pragma once
// Creation of the plain system mutexes of the F-prefixed objects.

#include <pthread.h>

// pthread_mutex_init with default attributes; throws FX_ObjectCreate when it
// fails.
void InitMutexOrThrow(pthread_mutex_t* mutex);
