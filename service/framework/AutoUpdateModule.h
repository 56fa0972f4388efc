#pragma once
// The module "autoupdate" (depends on "config"): the first configuration
// that reaches it starts the periodic chain of update runs, and a reload
// that switches automatic updates on starts it again.

#include "service/base/Module.h"

class UpdateLauncher;

class AutoUpdateModule : public Module {
public:
    // launcher is not owned.
    explicit AutoUpdateModule(UpdateLauncher* launcher);
    // On the main thread, after a configuration load.
    void Update() override;

private:
    UpdateLauncher* m_launcher;
};
