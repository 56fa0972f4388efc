/*
 * Connects the SMTP settings to the configuration load: a static object registers two hooks, and
 * each hook fills the one SmtpSettings object that hangs on the snapshot. Either hook may run
 * first, since the one that finds no object creates it.
 */
#include "smtp/settings/SmtpSettingsHook.h"

#include "config/ConfigLoadHooks.h"
#include "config/ConfigSnapshot.h"
#include "smtp/settings/SmtpSettings.h"

namespace {

SmtpSettings* SettingsOf(ConfigSnapshot* snapshot) {
    if (snapshot->smtpSettings == nullptr) snapshot->smtpSettings = new SmtpSettings;
    return static_cast<SmtpSettings*>(snapshot->smtpSettings);
}

bool LoadMessengerRelay(ConfigSnapshot* snapshot, FString&) {
    return SettingsOf(snapshot)->LoadMessengerRelay(snapshot);
}

bool LoadSmtpSettings(ConfigSnapshot* snapshot, FString& messages) {
    FString_G error;
    if (SettingsOf(snapshot)->Load(snapshot, error)) return true;
    // Appended as a line of its own, so messages from other parts stay.
    messages.AppendFormat("%s\n", error.CStr());
    return false;
}

}  // namespace

void RegisterSmtpSettingsHooks() {
    g_configLoadHooks.loadMessengerRelay = &LoadMessengerRelay;
    g_configLoadHooks.loadSmtpSettings = &LoadSmtpSettings;
}

namespace {

struct Registration {
    Registration() { RegisterSmtpSettingsHooks(); }
};

Registration g_registration;

}  // namespace
