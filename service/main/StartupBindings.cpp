#include "service/main/StartupBindings.h"

StartupBindings g_startupBindings;

void RunStartupBindings() {
    if (g_startupBindings.bindAuthenticators != nullptr)
        g_startupBindings.bindAuthenticators();
}
