/*
 * Holds the one shared hook table, whose pointer starts out null.
 */
#include "service/main/ServiceReloadHooks.h"

ServiceReloadHooks g_serviceReloadHooks;
