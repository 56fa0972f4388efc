// Plugs the access-control build into every configuration load.

#include "access/build/AccessControl.h"
#include "config/ConfigLoadHooks.h"

namespace {

struct Registration {
    Registration() { g_configLoadHooks.initAccessControl = &InitAccessControl; }
};

Registration g_registration;

}  // namespace
