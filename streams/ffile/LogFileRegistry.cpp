// The process's log-file registry. It lives here, in the common library,
// because every program that links the library writes dated logs through
// it; it is made on first use so that the named log objects, the main object
// and the worker classes constructed during static initialisation find it
// ready, and destroyed after every object that reached it during its
// construction.

#include "streams/ffile/FLogFileRegistry.h"

FLogFileRegistry& GetLogFileRegistry() {
    static FLogFileRegistry registry;
    return registry;
}
