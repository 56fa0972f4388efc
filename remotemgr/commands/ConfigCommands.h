#pragma once
// The remote-manager commands that read and replace the configuration,
// read and customise the message templates, and read environment facts.

#include "remotemgr/RemoteManager.h"

// Adds WRITE CONFIG, WRITE TEMPLATE and the READ sub-commands GUISETUP,
// CATEGORIES, CONTINENTS, COUNTRIES, ENV, INFOSTORE, TEMPLATES and
// VERSIONFILE to table (READ CONFIG is a session command).
void RegisterConfigCommands(RemoteManager::CommandTable& table);

namespace ConfigCommands {

// WRITE CONFIG: the configuration follows as a tree. It is loaded from a
// flushed temporary file first; only a load that succeeds replaces the main
// file (the old one becomes the backup). 530 with the first line of the
// load's error when it does not load, the file left as it was.
bool WriteConfig(RemoteManager& s, RemoteManager::tRequest& request, RemoteManager::tResponse& response);

// WRITE TEMPLATE <name>: the administrator's copy of a message template;
// a text equal to the default (line ends aside) removes the copy.
bool WriteTemplate(RemoteManager& s, RemoteManager::tRequest& request, RemoteManager::tResponse& response);
// READ TEMPLATES: every default template and its custom copy.
bool ReadTemplates(RemoteManager& s, RemoteManager::tRequest& request, RemoteManager::tResponse& response);

// READ GUISETUP, VERSIONFILE, INFOSTORE [section], ENV, CATEGORIES,
// COUNTRIES and CONTINENTS [language].
bool ReadGuiSetup(RemoteManager& s, RemoteManager::tRequest& request, RemoteManager::tResponse& response);
bool ReadVersionFile(RemoteManager& s, RemoteManager::tRequest& request, RemoteManager::tResponse& response);
bool ReadInfoStore(RemoteManager& s, RemoteManager::tRequest& request, RemoteManager::tResponse& response);
bool ReadEnv(RemoteManager& s, RemoteManager::tRequest& request, RemoteManager::tResponse& response);
bool ReadCategories(RemoteManager& s, RemoteManager::tRequest& request, RemoteManager::tResponse& response);
bool ReadCountries(RemoteManager& s, RemoteManager::tRequest& request, RemoteManager::tResponse& response);
bool ReadContinents(RemoteManager& s, RemoteManager::tRequest& request, RemoteManager::tResponse& response);

}  // namespace ConfigCommands
