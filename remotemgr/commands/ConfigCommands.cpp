// WRITE CONFIG and the registration of the configuration, template and
// environment commands.

#include "remotemgr/commands/ConfigCommands.h"

#include <arpa/inet.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "config/ConfigSnapshot.h"
#include "config/DefaultConfig.h"
#include "core/sync/FMutex.h"
#include "remotemgr/ConfigTextDigest.h"
#include "remotemgr/commands/ClusterConfigHandOff.h"
#include "remotemgr/commands/CommandHelpers.h"
#include "remotemgr/commands/ConfigFileReplace.h"
#include "remotemgr/commands/ConfigTextCheck.h"
#include "remotemgr/commands/ConfigTextLosses.h"
#include "remotemgr/commands/LocalConfOverrides.h"
#include "service/config/FConfigManager.h"
#include "service/log/FZvLogD.h"
#include "service/main/Main.h"
#include "streams/stream/CMyStreamHandle.h"

bool (*g_clusterConfigHandOff)(RemoteManager& session, RemoteManagerBase::tResponse& response) = nullptr;

void RegisterConfigCommands(RemoteManager::CommandTable& table) {
    using RM = RemoteManager;
    RM::CommandTable* read = table.AddSubTable("READ", 0x3F | RM::kPrivLoopback);
    // The setup package is for any peer that may connect, as over the
    // network; the rest needs a login (categories also TMG).
    read->Add("GUISETUP", 0x1F | RM::kPrivLoopback, ConfigCommands::ReadGuiSetup);
    read->Add("CATEGORIES", RM::kPrivTmg | RM::kPrivLoggedIn, ConfigCommands::ReadCategories);
    read->Add("CONTINENTS", RM::kPrivTmg | RM::kPrivLoggedIn, ConfigCommands::ReadContinents);
    read->Add("COUNTRIES", RM::kPrivTmg | RM::kPrivLoggedIn, ConfigCommands::ReadCountries);
    read->Add("ENV", RM::kPrivLoggedIn, ConfigCommands::ReadEnv);
    read->Add("INFOSTORE", RM::kPrivLoggedIn, ConfigCommands::ReadInfoStore);
    read->Add("TEMPLATES", RM::kPrivLoggedIn, ConfigCommands::ReadTemplates);
    read->Add("VERSIONFILE", RM::kPrivTmg, ConfigCommands::ReadVersionFile);
    RM::CommandTable* write = table.AddSubTable("WRITE", RM::kPrivCluster | RM::kPrivWrite);
    write->Add("CONFIG", RM::kPrivCluster | RM::kPrivWrite, ConfigCommands::WriteConfig);
    write->Add("TEMPLATE", RM::kPrivWrite, ConfigCommands::WriteTemplate);
}

namespace {

// One configuration replacement at a time, and no reload from the file
// between its load and its rename: the load, the backup and the rename of
// one session never interleave with another's or with a reload.
FMutex& WriteConfigLock() { return g_main.ConfigFileLock(); }

// The first line of text, without its CR.
void FirstLine(const char* text, FString& line) {
    const char* end = strchr(text, '\n');
    u64 length = end != nullptr ? static_cast<u64>(end - text) : strlen(text);
    if (length != 0 && text[length - 1] == '\r') --length;
    line.Empty();
    line.Append(text, length);
}

// Receives the tree into a new file at path, flushed to disk. False when
// the transfer failed (the file is then removed).
bool ReceiveIntoFile(RemoteManager& s, int fd, const char* path) {
    CMyStreamHandle file(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), 0);
    bool ok = s.ReceiveTree(&file);
    // Flushed before the load and the rename: a crash after the rename
    // must find the whole new text.
    ok = file.Truncate() && fsync(fd) == 0 && ok;
    ok = file.Close() && ok;
    if (!ok) unlink(path);
    return ok;
}

// The load's messages name the temporary file the text was received into,
// a name that tells the sender nothing: "Config-file '<temp>' line 3: ..."
// becomes "line 3: ...", and another mention of the file "the configuration".
void DropTempName(FString& line, const char* temp) {
    FString_G quoted;
    quoted.Format("Config-file '%s' ", temp);
    const char* text = line.CStr();
    if (strncmp(text, quoted.CStr(), quoted.Length()) == 0) {
        FString_G rest;
        rest.AssignCStr(text + quoted.Length());
        line.AssignFString(rest);
        return;
    }
    quoted.Format("config-file '%s'", temp);
    const char* at = strstr(text, quoted.CStr());
    if (at == nullptr) return;
    FString_G named;
    named.Format("%.*sthe configuration%s", static_cast<int>(at - text), text, at + quoted.Length());
    line.AssignFString(named);
}

// Whether the file at path holds the built-in configuration text (the
// console's "default"), line ends aside: it replaces whatever is in force.
bool IsBuiltInText(const char* path) {
    CMyStringListT lines;
    const char* line = g_defaultConfigText;
    const char* end = g_defaultConfigText + g_defaultConfigLength;
    for (const char* p = line; p < end; ++p) {
        if (*p != '\n') continue;
        lines.AddTail(line, static_cast<u64>((p > line && p[-1] == '\r' ? p - 1 : p) - line));
        line = p + 1;
    }
    if (line < end) lines.AddTail(line, static_cast<u64>(end - line));
    FString_G builtIn, received;
    DigestConfigLines(lines, builtIn);
    return DigestConfigFile(path, received) && received.Equals(builtIn.CStr());
}

// The warnings of the load just done (keys, sections or values not taken
// as written), one protocol line: "; " between them, the temporary file's
// name dropped. Empty when the load gave none.
void LoadWarnings(FConfigManager* manager, const char* temp, FString& warnings) {
    warnings.Empty();
    ConfigSnapshot* snapshot = FConfigManager::AcquireSnapshot();
    const bool warned = snapshot != nullptr && snapshot->warningCount != 0;
    if (snapshot != nullptr) ConfigSnapshot::ReleaseRef(snapshot);
    if (!warned) return;
    FString_G line;
    for (const char* text = manager->GetMessageText(); *text != 0;) {
        FirstLine(text, line);
        const char* next = strchr(text, '\n');
        text = next != nullptr ? next + 1 : text + strlen(text);
        if (line.IsEmpty()) continue;
        DropTempName(line, temp);
        if (!warnings.IsEmpty()) warnings.AppendCString("; ");
        warnings.AppendCString(line.CStr());
    }
}

// Refuses the write: the temporary file goes, the answer says why.
bool Refuse(RemoteManager::tResponse& response, const char* temp, const char* reason) {
    unlink(temp);
    FString_G text;
    text.Format("Configuration not applied: %s", reason);
    response.Set(530, text.CStr());
    return true;
}

}  // namespace

bool ConfigCommands::WriteConfig(RemoteManager& s, RemoteManager::tRequest& request,
                                 RemoteManager::tResponse& response) {
    FString_G temp;
    MakeTempFileName(temp);
    const int fd = CreateTempFile(temp.CStr());
    if (fd < 0) {
        response.Set(430, "Error creating temporary file");
        return true;
    }
    if (!ReceiveIntoFile(s, fd, temp.CStr())) return false;
    // The rights are those of now, not of the command line: the block may
    // have come long after it, the account changed meanwhile.
    if (!s.StillPermitted(RemoteManager::kPrivCluster | RemoteManager::kPrivWrite, response)) {
        unlink(temp.CStr());
        s.Log(LOGT_WARN, "ConfigUpdate: refused, the session lost the write right while sending");
        return true;
    }
    // A file that is not a configuration text (a picture, a fragment whose
    // sections do not balance) would load as far as the loader reads on and
    // leave the service on its defaults: it is refused before the load, and
    // the file and the configuration in force stay as they are.
    FString_G fault;
    if (!CheckConfigurationText(temp.CStr(), fault)) {
        unlink(temp.CStr());
        s.Log(LOGT_WARN, "ConfigUpdate: refused a text that is not a configuration: %s", fault.CStr());
        FString_G text;
        text.Format("Configuration not applied: %s", fault.CStr());
        response.Set(530, text.CStr());
        return true;
    }

    FConfigManager* manager = FConfigManager::GetInstance();
    WriteConfigLock().Lock();
    // A client that names the text its own was made from (its digest) has
    // it stored only while the file still holds that text: checked under
    // the lock, so that no other write lands between the check and the
    // replacement and is undone by it.
    // The file as it is now: a hand save that lands from here on, while the
    // text loads, is never overwritten by the rename below.
    FString_G fileBefore;
    const bool hadFile = manager != nullptr && DigestConfigFile(manager->GetConfigFileName(), fileBefore);
    if (request.head != nullptr && !(hadFile && strcasecmp(fileBefore.CStr(), request.head->Text()) == 0)) {
        WriteConfigLock().Unlock();
        unlink(temp.CStr());
        s.Log(LOGT_WARN, "ConfigUpdate: refused a text made from a configuration that was changed since");
        FString_G text;
        text.Format("Configuration not applied: %s", kConfigBaseChangedRefusal);
        response.Set(530, text.CStr());
        return true;
    }
    // A well-formed fragment (only <SERVICES>, say) would replace the whole
    // file: every account, log and rule it lacks would be gone.
    FString_G localConf;
    if (manager != nullptr) localConf.Format("%slocal.conf", manager->GetConfigDirectory());
    FString_G losses;
    if (manager != nullptr && !IsBuiltInText(temp.CStr()) &&
        !CheckConfigurationLosses(manager->GetConfigFileName(), localConf.CStr(), temp.CStr(), losses)) {
        WriteConfigLock().Unlock();
        s.Log(LOGT_WARN, "ConfigUpdate: refused a text that would remove what is in force: %s", losses.CStr());
        return Refuse(response, temp.CStr(), losses.CStr());
    }
    // A configuration in force from the backup keeps that backup: the main
    // file that failed must not replace it.
    const bool makeBackup = manager == nullptr || !manager->IsBackupInForce();
    FString_G error;
    if (manager == nullptr || g_main.ReloadConfiguration(&error, const_cast<char*>(temp.CStr())) != 0) {
        WriteConfigLock().Unlock();
        // The text that did not load holds no use and may hold secrets.
        unlink(temp.CStr());
        FString_G line;
        FirstLine(manager == nullptr ? "no configuration manager" : error.CStr(), line);
        DropTempName(line, temp.CStr());
        s.Log(LOGT_ALERT,
              "ConfigUpdate: loading new configuration failed - check if this installation is up to date, error: %s",
              line.CStr());
        FString_G text;
        text.Format("Configuration not applied: %s", line.CStr());
        response.Set(530, text.CStr());
        return true;
    }
    const char* mainFile = manager->GetConfigFileName();
    // Keys of local.conf that the new text changes keep local.conf's value:
    // the answer names them. The text in force came from the main file, or
    // from its backup when that is in force.
    FString_G oldMain, overridden, warnings;
    oldMain.Format("%s%s", mainFile, makeBackup ? "" : "~");
    DescribeLocalConfOverrides(localConf.CStr(), oldMain.CStr(), temp.CStr(), overridden);
    // Every warning of the load goes into the answer: a key, section or
    // value the service did not take as written is not in force.
    LoadWarnings(manager, temp.CStr(), warnings);
    if (!warnings.IsEmpty() && !overridden.IsEmpty()) warnings.AppendCString("; ");
    warnings.AppendCString(overridden.CStr());
    ReportConfigurationState(response, warnings.CStr());
    // Saved by hand meanwhile: that save stays and goes in force, this text
    // is refused.
    auto refuseOverHandSave = [&]() {
        FString_G reloadError;
        if (g_main.ReloadConfiguration(&reloadError, nullptr) != 0)
            g_zvlogGlobal.Print(LOGT_ALERT, "Reloading the hand-saved config-file failed");
        WriteConfigLock().Unlock();
        s.Log(LOGT_WARN, "ConfigUpdate: refused, the configuration file was saved by another hand meanwhile");
        return Refuse(response, temp.CStr(), kConfigBaseChangedRefusal);
    };
    FString_G fileNow;
    if (hadFile && (!DigestConfigFile(mainFile, fileNow) || !fileNow.Equals(fileBefore.CStr())))
        return refuseOverHandSave();
    FString_G replaceFailure;
    const bool replaced = ReplaceConfigFile(temp.CStr(), mainFile, makeBackup, &replaceFailure);
    // A save between the check above and the rename went into the file that
    // is the backup now (a hard link of it): it goes back in place.
    FString_G backup;
    backup.Format("%s~", mainFile);
    if (replaced && makeBackup && hadFile &&
        (!DigestConfigFile(backup.CStr(), fileNow) || !fileNow.Equals(fileBefore.CStr())) &&
        rename(backup.CStr(), mainFile) == 0)
        return refuseOverHandSave();
    if (!replaced) {
        g_zvlogGlobal.Print(LOGT_ALERT, "Replacing config-file failed, keeping old config: %s", replaceFailure.CStr());
        // The text in force follows the file again, so that the answer
        // "not applied" is what the service really runs.
        FString_G reloadError;
        if (g_main.ReloadConfiguration(&reloadError, nullptr) != 0)
            g_zvlogGlobal.Print(LOGT_ALERT, "Reloading the kept config-file failed, the new configuration stays in force");
        WriteConfigLock().Unlock();
        unlink(temp.CStr());
        // The cause (a full disk, a directory in the way) is what the
        // sender must put right.
        FString_G text;
        text.Format("Configuration not applied: Could not replace configuration file (%s)", replaceFailure.CStr());
        response.Set(530, text.CStr());
        return true;
    }
    WriteConfigLock().Unlock();

    if ((s.GetPrivileges() & RemoteManager::kPrivCluster) != 0) {
        s.Log(LOGT_INFO, "ClusterUpdate: updated config from %s", s.GetClientAddress());
    } else if ((s.GetPrivileges() & RemoteManager::kPrivLoggedIn) != 0) {
        if (g_clusterConfigHandOff != nullptr && !g_clusterConfigHandOff(s, response)) return false;
        s.Log(LOGT_INFO, "changed the configfile");
    }
    return true;
}
