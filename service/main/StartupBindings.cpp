/*
 * Runs the plugged-in start-up steps one after another in a fixed order, authenticators first and
 * web API last, skipping null pointers.
 */
#include "service/main/StartupBindings.h"

StartupBindings g_startupBindings;

void RunStartupBindings() {
    if (g_startupBindings.bindAuthenticators != nullptr)
        g_startupBindings.bindAuthenticators();
    if (g_startupBindings.bindGateways != nullptr)
        g_startupBindings.bindGateways();
    if (g_startupBindings.bindMailProxies != nullptr)
        g_startupBindings.bindMailProxies();
    if (g_startupBindings.bindWebApi != nullptr)
        g_startupBindings.bindWebApi();
}
