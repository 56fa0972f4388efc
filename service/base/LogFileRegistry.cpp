// The process's log-file registry. The service's main object will own it as
// a member; until that object exists it lives here, made on first use so
// that the named log objects and worker classes constructed during static
// initialisation find it ready, and destroyed after every object that
// reached it during its construction.

#include "streams/ffile/FLogFileRegistry.h"

FLogFileRegistry& GetLogFileRegistry() {
    static FLogFileRegistry registry;
    return registry;
}
