/*
 * Forwards each Update call to the launcher's OnConfiguration, keeping only the launcher pointer.
 */
#include "service/framework/AutoUpdateModule.h"

#include "service/framework/UpdateLauncher.h"

AutoUpdateModule::AutoUpdateModule(UpdateLauncher* launcher) : Module("autoupdate", "config"), m_launcher(launcher) {}

void AutoUpdateModule::Update() { m_launcher->OnConfiguration(); }
