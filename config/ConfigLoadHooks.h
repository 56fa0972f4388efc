#pragma once
// The places where a configuration load builds the parts of a snapshot that
// other subsystems own: remote-manager settings, certificates, the
// access-control tree, the URL filter, the report template, the messenger
// relay and the SMTP settings, and the authenticators reloaded afterwards.
// Each subsystem sets its pointer once at start-up, before the first load;
// a null pointer skips the step (the subsystem is not part of the build).
// Every hook runs on the loading thread; the snapshot passed before the
// install is not yet visible to anyone else.

#include "core/strings/FString.h"

class ConfigSnapshot;

struct ConfigLoadHooks {
    // Remote-manager settings of the new snapshot; false (message appended)
    // fails the load.
    bool (*loadRemoteManager)(ConfigSnapshot* snapshot, FString& messages) = nullptr;
    // Certificate store of the new snapshot.
    void (*loadCertificates)(ConfigSnapshot* snapshot) = nullptr;
    // Builds the access-control tree from the "access" section: 0 on
    // failure (its message appended), else 1 + the number of warnings.
    int (*initAccessControl)(ConfigSnapshot* snapshot, FString& messages) = nullptr;
    // The HTML report template of the new snapshot; false (message
    // appended) when it is found nowhere. Such a load fails without trying
    // the backup file.
    bool (*loadReportTemplate)(ConfigSnapshot* snapshot, FString& messages) = nullptr;
    // The messenger relay; false (message appended) fails the load.
    bool (*loadMessengerRelay)(ConfigSnapshot* snapshot, FString& messages) = nullptr;
    // SMTP settings, called only while a mail service is switched on; false
    // (message appended) fails the load.
    bool (*loadSmtpSettings)(ConfigSnapshot* snapshot, FString& messages) = nullptr;
    // After the install: hands the new current snapshot to the URL filter,
    // which calls onReloaded when its database reload has finished.
    void (*configureUrlFilter)(ConfigSnapshot* snapshot, void (*onReloaded)(int done)) = nullptr;
    // After the install: reloads the internal user store, then LDAP.
    void (*reloadAuthenticators)(ConfigSnapshot* snapshot) = nullptr;
};

extern ConfigLoadHooks g_configLoadHooks;
