/*
 * Reports failed mutex creation by an exception instead of a code.
 */
#include "streams/ffile/InitMutexOrThrow.h"

#include "core/errors/FX_Exceptions.h"

void InitMutexOrThrow(pthread_mutex_t* mutex) {
    if (pthread_mutex_init(mutex, nullptr) != 0) throw FX_ObjectCreate();
}
