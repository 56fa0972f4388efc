#include "service/config/FConfigManager.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "config/ConfigLoadHooks.h"
#include "core/text/Ipv4Text.h"
#include "core/netbase/HostResolve.h"
#include "service/config/ConfigLint.h"
#include "service/dirs/WorkingDirectories.h"
#include "service/listen/SocketListenerTable.h"
#include "service/log/FZvLogD.h"
#include "streams/config/CCfgTree.h"
#include "streams/ffile/FLogException.h"
#include "service/log/LogLines.h"
#include "streams/ffile/FLogFileRegistry.h"
#include "streams/stream/CMyStreamHandle.h"

ConfigLoadHooks g_configLoadHooks;

namespace {

FConfigManager* g_manager = nullptr;
int g_reportUnknownCategories = 0;

// A dotted IPv4 value in host byte order; 0 when missing, empty or not an
// address.
u32 HostOrderIpv4(const CCfgTree* tree, const char* key) {
    const char* text = tree->GetString(key, "");
    u32 address = 0;
    if (text[0] == '\0' || !ParseIpv4Address(text, &address))
        return 0;
    return ntohl(address);
}

// Refuses a log directory that is present but empty or climbs out.
bool CheckLogPath(const CCfgTree* tree, const char* sectionPath, FString& messages) {
    const CCfgTree* section = const_cast<CCfgTree*>(tree)->GetSubTree(sectionPath);
    const char* path = section != nullptr ? section->GetString("path", nullptr) : nullptr;
    if (path == nullptr)
        return true;
    FString_G option;
    option.Format("%s/path", sectionPath);
    return CheckConfigPath(messages, path, option.CStr());
}

}  // namespace

FConfigManager::FConfigManager() : Module("config", nullptr) {
    SetConfigDirectory("conf/");
    if (g_manager == nullptr)
        g_manager = this;
}

FConfigManager::~FConfigManager() {
    if (g_manager == this)
        g_manager = nullptr;
}

FConfigManager* FConfigManager::GetInstance() { return g_manager; }

void FConfigManager::SetConfigDirectory(const char* directory) {
    m_configDirectory.SetCStr(directory != nullptr ? directory : "");
    if (!m_configDirectory.IsEmpty())
        m_configDirectory.NormalizeSlashes(3);
    m_mainFile.AssignFString(m_configDirectory);
    m_mainFile.AppendCString("vigilox.conf");
    m_localFile.AssignFString(m_configDirectory);
    m_localFile.AppendCString("local.conf");
    // Terminated here, so that readers on other threads never write.
    m_configDirectory.CStr();
    m_mainFile.CStr();
    m_localFile.CStr();
}

const char* FConfigManager::GetConfigFileName() const { return SnapshotText(m_mainFile); }

const char* FConfigManager::GetFailedFileName() {
    FString_G named;
    named.Format("Config-file '%s'", m_localFile.CStr());
    if (m_localFailed || strncmp(m_messages.CStr(), named.CStr(), named.Length()) == 0) return m_localFile.CStr();
    return GetConfigFileName();
}

void FConfigManager::SetOverrideFile(const char* path) {
    m_hasOverride = path != nullptr;
    m_overrideFile.SetCStr(path != nullptr ? path : "");
}

void FConfigManager::SetRestartFlag(ConfigSnapshot* snapshot) {
    snapshot->restartRequired = !m_restartReason.IsEmpty();
}

bool FConfigManager::ReportUnknownUrlCategories() {
    return __atomic_load_n(&g_reportUnknownCategories, __ATOMIC_RELAXED) != 0;
}

namespace {

// Collects the lines of one file that the grammar cannot read.
struct LineNotes {
    FString* messages;
    const char* path;
    u32 count;
};

void NoteLine(void* context, u32 line, const char* reason) {
    LineNotes* notes = static_cast<LineNotes*>(context);
    notes->messages->AppendFormat("Config-file '%s' line %u: %s\n", notes->path, line, reason);
    notes->count++;
}

// Loads one file into tree. False on an error of the text; a file with a NUL
// byte is named as not a configuration file and sets *notText.
bool LoadConfigText(CCfgTree* tree, CMyStream* stream, const char* path, FString& messages, u32* noted,
                    bool* notText) {
    LineNotes notes{&messages, path, 0};
    CCfgLoadError error{};
    const bool ok = tree->LoadFromStream(stream, &error, NoteLine, &notes);
    *noted += notes.count;
    if (ok) return true;
    // What stopped the load comes first, before the notes on lines it
    // passed over: a caller that shows one line shows the cause.
    FString_G cause;
    if (error.reason == CCfgTree::kNulReason) {
        cause.Format("Config-file '%s' is not a configuration file (NUL byte in line %u)\n", path, error.line);
        *notText = true;
    } else if (error.reason != nullptr) {
        cause.Format("Config-file '%s' ", path);
        AppendCfgLoadError(error, cause);
        cause.AppendChar('\n');
    }
    cause.Append(messages.Data(), messages.Length());
    messages.AssignFString(cause);
    return false;
}

// Why an entry at path that did not open cannot be read; null when there is
// no entry at all.
const char* UnreadableReason(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? nullptr : strerror(errno);
    if (S_ISLNK(st.st_mode) && stat(path, &st) != 0)
        return errno == ENOENT ? "a symbolic link to a file that does not exist" : strerror(errno);
    if (S_ISDIR(st.st_mode)) return "a directory, not a file";
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return strerror(errno);
    close(fd);
    return "it does not open as a file";
}

// Why the entry at path is not a file the loader may open; null for a
// regular file (after links) and for no entry. A FIFO would block the open
// until some writer comes, a device would never end.
const char* NotAFileReason(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
    if (S_ISDIR(st.st_mode)) return "a directory, not a file";
    if (S_ISFIFO(st.st_mode)) return "a FIFO (named pipe), not a file";
    return "a device or a socket, not a file";
}

// Opens a configuration file that is a regular file; *why (null for no
// entry at all) when it does not open.
bool OpenConfigFile(CMyStreamHandle& stream, const char* path, const char** why) {
    *why = NotAFileReason(path);
    if (*why != nullptr) return false;
    if (stream.OpenSequentialRead(path)) return true;
    *why = UnreadableReason(path);
    return false;
}

// Notes a configuration file that users other than the service's (and
// root) can change: they would change the gateway's rules with it. 1 when
// noted, else 0.
u32 NoteLooseOwnership(const char* path, FString& messages) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    const uid_t service = geteuid();
    if (st.st_uid != service && st.st_uid != 0) {
        messages.AppendFormat("Config-file '%s' belongs to uid %u, not to the service's user (uid %u): that user can "
                              "change the gateway's settings - give it to the service's user (chown %u '%s')\n",
                              path, static_cast<u32>(st.st_uid), static_cast<u32>(service),
                              static_cast<u32>(service), path);
        return 1;
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        messages.AppendFormat("Config-file '%s' is writable by every user (mode %04o): anyone on this host can "
                              "change the gateway's settings - make it writable by its owner only (chmod go-w '%s')\n",
                              path, static_cast<u32>(st.st_mode & 07777), path);
        return 1;
    }
    // A group other than root's or the service's: its members are such
    // users too.
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && st.st_gid != getegid()) {
        messages.AppendFormat("Config-file '%s' is writable by group %u (mode %04o): every member of that group can "
                              "change the gateway's settings - make it writable by its owner only (chmod go-w '%s')\n",
                              path, static_cast<u32>(st.st_gid), static_cast<u32>(st.st_mode & 07777), path);
        return 1;
    }
    return 0;
}

}  // namespace

bool FConfigManager::ReadConfigFiles(CCfgTree* tree, int attempt, FString& messages) {
    m_notedLines = 0;
    m_notConfigText = false;
    m_localFailed = false;
    m_notesStart = messages.Length();
    FString_G local(m_configDirectory);
    local.AppendCString("local.conf");
    {
        CMyStreamHandle stream(INVALID_HANDLE_VALUE, 0);
        bool localNotText = false;
        const char* why = nullptr;
        if (OpenConfigFile(stream, local.CStr(), &why)) {
            // A local.conf that does not parse would drop its lines after the
            // error (rules, services) while the load looked successful: the
            // load fails, and the settings in force stay.
            if (!LoadConfigText(tree, &stream, local.CStr(), messages, &m_notedLines, &localNotText) ||
                // Its warnings once per load, not again with the backup file.
                (attempt == 0 && !LintFile(local.CStr(), messages))) {
                messages.AppendFormat("Failed to parse config-file '%s'", local.CStr());
                m_localFailed = true;
                return false;
            }
            if (attempt == 0) m_notedLines += NoteLooseOwnership(local.CStr(), messages);
        } else if (why != nullptr) {
            // Only a local.conf that is not there means no local settings:
            // one that cannot be read would drop its rules and services.
            messages.AppendFormat("Config-file '%s' cannot be read: %s\n", local.CStr(), why);
            messages.AppendFormat("Failed to open config-file '%s' for reading", local.CStr());
            m_localFailed = true;
            return false;
        }
    }

    FString_G path;
    if (attempt == 0 && m_hasOverride) {
        path.AssignFString(m_overrideFile);
        SetOverrideFile(nullptr);
    } else {
        path.Format(attempt == 0 ? "%s" : "%s~", GetConfigFileName());
        if (attempt == 1 && !messages.IsEmpty())
            messages.AppendCString("\nTrying to use backup-configuration instead.");
    }

    m_readFile.AssignFString(path);
    CMyStreamHandle stream(INVALID_HANDLE_VALUE, 0);
    const char* why = nullptr;
    if (path.IsEmpty() || !OpenConfigFile(stream, path.CStr(), &why)) {
        if (attempt == 0) {
            messages.Empty();
            if (why != nullptr) messages.AppendFormat("Config-file '%s' cannot be read: %s\n", path.CStr(), why);
            messages.AppendFormat("Failed to open config-file '%s' for reading", path.CStr());
        } else {
            if (!messages.IsEmpty()) messages.AppendChar('\n');
            messages.AppendCString("Backup-configuration not present or unable to open");
        }
        return false;
    }
    // What the backup's load has to say goes on lines of its own, not onto
    // the end of "instead.".
    if (attempt == 1 && !messages.IsEmpty() && messages.Data()[messages.Length() - 1] != '\n')
        messages.AppendChar('\n');
    if (attempt == 1) m_notesStart = messages.Length();
    if (stream.GetSize() == 0 ||
        !LoadConfigText(tree, &stream, path.CStr(), messages, &m_notedLines, &m_notConfigText) ||
        !LintFile(path.CStr(), messages)) {
        messages.AppendFormat("Failed to parse config-file '%s'", path.CStr());
        return false;
    }
    m_notedLines += NoteLooseOwnership(path.CStr(), messages);
    m_notesEnd = messages.Length();
    return true;
}

bool FConfigManager::LintFile(const char* path, FString& messages) {
    FString_G errors;
    u32 errorCount = 0;
    m_notedLines += LintConfigFile(path, messages, &errors, &errorCount);
    if (errorCount == 0) return true;
    // The values that fail the load go after the warnings, which the
    // failed load moves behind them.
    m_notesEnd = messages.Length();
    messages.Append(errors.Data(), errors.Length());
    return false;
}

void FConfigManager::PutCauseFirst() {
    const u32 length = m_messages.Length();
    if (m_notesEnd <= m_notesStart || m_notesEnd >= length) return;
    FString_G out;
    out.Assign(m_messages.Data(), m_notesStart);
    out.Append(m_messages.Data() + m_notesEnd, length - m_notesEnd);
    if (out.Data()[out.Length() - 1] != '\n') out.AppendChar('\n');
    out.Append(m_messages.Data() + m_notesStart, m_notesEnd - m_notesStart);
    m_messages.Assign(out.Data(), out.Length());
}

bool FConfigManager::CheckFiles(FString* reason) {
    // The override file is the next load's: this check reads the main file.
    const bool hadOverride = m_hasOverride;
    m_hasOverride = false;
    FString_G kept(m_messages);
    m_messages.Empty();
    // The whole build a start runs, rules and routes included: what would
    // fail the start fails here, and nothing is installed.
    ConfigSnapshot* snapshot = BuildAttempts();
    const bool built = snapshot != nullptr;
    if (built) ConfigSnapshot::ReleaseRef(snapshot);
    m_hasOverride = hadOverride;
    if (!built) {
        reason->Format("loading configuration '%s' failed\n", GetFailedFileName());
        reason->Append(m_messages.Data(), m_messages.Length());
    }
    m_messages.Assign(kept.Data(), kept.Length());
    return built;
}

void FConfigManager::Update() {
    if (Load() != kLoadFailed)
        NotifyDependentModules();
}

void FConfigManager::NotifyDependentModules() {
    // One queue entry per dependent; their updates run in the main loop.
    NotifyDependents();
}

ConfigSnapshot* FConfigManager::BuildAttempts() {
    m_attempt = 0;
    bool noBackup = false;
    for (;;) {
        ConfigSnapshot* snapshot = nullptr;
        try {
            snapshot = new ConfigSnapshot();
        } catch (FX_NoMem&) {
            m_messages.AppendCString("Out of memory");
        }
        if (snapshot == nullptr) {
            m_attempt = 2;
            return nullptr;
        }
        bool built = false;
        m_notesStart = m_notesEnd = 0;
        try {
            built = BuildSnapshot(snapshot, noBackup);
        } catch (FX_NoMem&) {
            m_messages.AppendCString("Out of memory");
            noBackup = true;
        } catch (FX_MediaError& e) {
            m_messages.AppendCString(e.GetText());
            noBackup = true;
        } catch (...) {
            ConfigSnapshot::ReleaseRef(snapshot);
            throw;
        }
        if (built) return snapshot;
        ConfigSnapshot::ReleaseRef(snapshot);
        PutCauseFirst();
        NameOptionLines(m_messages);
        // A value of local.conf that failed (a rule, a route) fails the
        // backup alike, which is read with the same local.conf: the backup
        // is not tried, and the messages do not talk of it.
        if (GetFailedFileName() == m_localFile.CStr()) noBackup = true;
        m_attempt = noBackup ? 2 : m_attempt + 1;
        if (m_attempt >= 2) return nullptr;
    }
}

unsigned FConfigManager::Load() {
    m_messages.Empty();
    ConfigSnapshot* snapshot = BuildAttempts();
    if (snapshot != nullptr) {
        SetRestartFlag(snapshot);
        snapshot->TerminateTexts();
        // The manager's reference passes to the current pointer; the
        // previous snapshot lives on while others hold it.
        ConfigSnapshot::SetCurrent(snapshot);
        ApplyToProcess(snapshot);
        NameOptionLines(m_messages);
        // The line end put after "instead." for the backup's own lines.
        if (m_attempt == 1 && m_messages.Length() != 0 && m_messages.Data()[m_messages.Length() - 1] == '\n')
            m_messages.CutRight(1);
        m_result = static_cast<unsigned>(m_attempt);
        __atomic_store_n(&m_backupInForce, m_result == kLoadedBackup, __ATOMIC_RELEASE);
        if (m_result == kLoadedBackup)
            g_zvlogGlobal.Print(LOGT_WARN, "Config: backup-configuration '%s~' is in force", GetConfigFileName());
        else if (snapshot->warningCount == 0)
            // Notes of a clean load, such as created directories.
            PrintLines(g_zvlogGlobal, LOGT_INFO, "Config: ", "Config: ", m_messages.CStr());
        m_firstLoad = false;
        return m_result;
    }
    m_result = kLoadFailed;
    m_firstLoad = false;
    return m_result;
}

void FConfigManager::NameOptionLines(FString& messages) {
    static const char kOption[] = "(specified via option '";
    static const char kAborting[] = " - aborting";
    FString_G local(m_configDirectory);
    local.AppendCString("local.conf");
    FString_G out;
    const char* text = messages.CStr();
    while (*text != 0) {
        const char* end = strchr(text, '\n');
        const u32 length = end != nullptr ? static_cast<u32>(end - text) : static_cast<u32>(strlen(text));
        FString_G line;
        line.Assign(text, length);
        const char* option = strstr(line.CStr(), kOption);
        if (option != nullptr && strncmp(text, "Config-file ", 12) != 0) {
            option += sizeof kOption - 1;
            const char* quote = strchr(option, '\'');
            FString_G name;
            name.Assign(option, quote != nullptr ? static_cast<u32>(quote - option) : 0);
            const char* files[] = {local.CStr(), m_readFile.CStr()};
            for (const char* file : files) {
                const u32 number = name.Length() != 0 ? FindConfigOptionLine(file, name.CStr()) : 0;
                if (number == 0) continue;
                out.AppendFormat("Config-file '%s' line %u: ", file, number);
                break;
            }
        }
        const u32 at = line.Find(0, kAborting, sizeof kAborting - 1);
        if (at != FString::kNotFound && at + sizeof kAborting - 1 == line.Length()) line.CutRight(sizeof kAborting - 1);
        out.Append(line.Data(), line.Length());
        if (end == nullptr) break;
        out.AppendChar('\n');
        text = end + 1;
    }
    messages.Assign(out.Data(), out.Length());
}

bool FConfigManager::BuildSnapshot(ConfigSnapshot* snapshot, bool& noBackup) {
    // An uploaded or override file stands alone: when it fails, the running
    // configuration stays.
    if (m_attempt == 0 && m_hasOverride)
        noBackup = true;
    if (!ReadConfigFiles(snapshot, m_attempt, m_messages)) {
        // Binary data in the main file at a reload: the running
        // configuration stays rather than the backup.
        if (m_notConfigText && !m_firstLoad)
            noBackup = true;
        // The backup is read with the same local.conf: it would fail alike.
        if (m_localFailed)
            noBackup = true;
        return false;
    }
    // Lines the grammar could not read are warnings of the load.
    snapshot->warningCount += static_cast<i32>(m_notedLines);
    ApplyServiceSwitches(snapshot);
    if (!CheckListenerPorts(snapshot, m_messages))
        return false;

    // Paths of the log objects: checked now, applied after the install.
    static const char* const kLogSections[] = {"log/log_global", "log/log_proxy", "log/log_mail", "log/log_webapi",
                                               "log/log_debug"};
    for (const char* section : kLogSections)
        if (!CheckLogPath(snapshot, section, m_messages))
            return false;
    // The named logs complete their sections now, while the snapshot is
    // still private; applying it after the install only reads it.
    CompleteNamedLogSections(snapshot);
    m_debugEnabled = false;
    m_debugPath.SetCStr("log/");
    m_debugMaxSize = 512ull << 20;
    if (const CCfgTree* debug = snapshot->GetSubTree("log/log_debug")) {
        m_debugEnabled = (debug->GetChoice("enable", 0, "0", "1", "no", "yes", nullptr) & 1) != 0;
        m_debugPath.SetCStr(debug->GetString("path", "log/"));
        m_debugMaxSize = static_cast<u64>(debug->GetSizeValue("maxsize", 512, 1048576));
    }

    const char* hostName = snapshot->GetString("hostname", "");
    if (hostName[0] != '\0') {
        snapshot->hostName.SetCStr(hostName);
    } else {
        char buffer[256];
        GetFullHostName(buffer, sizeof buffer);
        snapshot->hostName.SetCStr(buffer);
    }

    if (!SetupWorkingDirectories(snapshot, GetConfigDirectory(), m_messages) ||
        !SetupMailDirectories(snapshot, m_messages))
        return false;

    if (g_configLoadHooks.loadRemoteManager != nullptr && !g_configLoadHooks.loadRemoteManager(snapshot, m_messages))
        return false;
    snapshot->upstreamProxy.Load(snapshot);
    if (g_configLoadHooks.loadCertificates != nullptr)
        g_configLoadHooks.loadCertificates(snapshot);

    if (snapshot->GetServiceMask() != 0) {
        if (g_configLoadHooks.initAccessControl != nullptr) {
            const int r = g_configLoadHooks.initAccessControl(snapshot, m_messages);
            if (r <= 0)
                return false;
            snapshot->warningCount += r - 1;
        }
        if (g_configLoadHooks.loadReportTemplate != nullptr &&
            !g_configLoadHooks.loadReportTemplate(snapshot, m_messages)) {
            // The template lies beside the program, not in the configuration:
            // the backup file would not find it either.
            noBackup = true;
            return false;
        }
        LoadScip(snapshot);
        LoadWccp(snapshot);
    }

    if (g_configLoadHooks.loadMessengerRelay != nullptr && !g_configLoadHooks.loadMessengerRelay(snapshot, m_messages))
        return false;
    if ((snapshot->GetServiceMask() & SVC_MAIL) != 0 && g_configLoadHooks.loadSmtpSettings != nullptr &&
        !g_configLoadHooks.loadSmtpSettings(snapshot, m_messages))
        return false;
    return true;
}

void FConfigManager::ApplyToProcess(ConfigSnapshot* snapshot) {
    ApplyGlobalSettings(snapshot);

    try {
        GetLogFileRegistry().Configure(m_debugEnabled ? 1 : 0, m_debugPath.CStr(), m_debugMaxSize);
    } catch (FLogException& e) {
        m_messages.AppendFormat("%s\n", e.GetText());
    }

    // Later loads leave the logs to their own notification.
    if (m_firstLoad) {
        // The named logs, in the order of g_namedLogs.
        for (FZvLogD* log : g_namedLogs) {
            try {
                log->LoadConfig(snapshot);
            } catch (FLogException& e) {
                m_messages.AppendFormat("%s\n", e.GetText());
            }
        }
    }

    if (g_configLoadHooks.configureUrlFilter != nullptr)
        g_configLoadHooks.configureUrlFilter(snapshot, &FConfigManager::OnUrlFilterReloaded);
    if (g_configLoadHooks.reloadAuthenticators != nullptr)
        g_configLoadHooks.reloadAuthenticators(snapshot);
}

void FConfigManager::LoadScip(ConfigSnapshot* snapshot) {
    ScipSettings& scip = snapshot->scip;
    scip = ScipSettings();
    const CCfgTree* section = snapshot->GetSubTree("http_proxy/scip");
    if (section == nullptr)
        return;
    const bool enable = section->GetBool("enable", false);
    scip.auth = section->GetBool("auth", false) ? 1 : 0;
    scip.inboundIp = HostOrderIpv4(section, "inbound_ip");
    scip.outboundIp = HostOrderIpv4(section, "outbound_ip");
    const u32 port = section->GetInt("outbound_port", 0);
    scip.outboundPort = port <= 0xFFFF ? static_cast<u16>(port) : 0;
    scip.enabled = enable && scip.inboundIp != 0 && scip.outboundIp != 0 && scip.outboundPort != 0 ? 1 : 0;
}

void FConfigManager::LoadWccp(ConfigSnapshot* snapshot) {
    WccpSettings& wccp = snapshot->wccp;
    wccp = WccpSettings();
    snapshot->wccpRouters.Clear();
    CCfgTree* section = snapshot->GetSubTree("wccp");
    if (section == nullptr)
        return;
    wccp.enabled = section->GetBool("enable", false) ? 1 : 0;
    wccp.designated = section->GetBool("designated", false) ? 1 : 0;
    wccp.ipAddress = HostOrderIpv4(section, "ip_address");
    wccp.redirectionType =
        section->GetChoice("redirection_type", 0, "gre", "layer2", nullptr) == 1 ? WccpSettings::kLayer2 : WccpSettings::kGre;
    if (const CCfgTree* routers = section->GetSubTree("routers")) {
        CCfgTree::Cursor cursor = routers->FirstValue();
        const char* value = nullptr;
        while (const char* name = routers->NextValue(&cursor, &value)) {
            const char* text = value != nullptr && value[0] != '\0' ? value : name;
            u32 address = 0;
            if (ParseIpv4Address(text, &address))
                snapshot->wccpRouters.Append(ntohl(address));
        }
        snapshot->wccpRouters.Sort();
    }
}

void FConfigManager::OnUrlFilterReloaded(int done) {
    if (done == 0 || g_manager == nullptr)
        return;
    __atomic_store_n(&g_reportUnknownCategories, 1, __ATOMIC_RELAXED);
    // Called on the URL filter's thread, never on the main loop.
    Module::PostTaskAndWait(g_manager);
    ConfigSnapshot* snapshot = AcquireSnapshot();
    if (snapshot == nullptr)
        return;
    const char* text = g_manager->GetMessageText();
    if (snapshot->warningCount != 0)
        g_zvlogGlobal.Print(LOGT_WARN, "Config: reload by URL-Filter finished with warnings:\n%s", text);
    else if (g_manager->GetResult() != kLoadedMain)
        g_zvlogGlobal.Print(LOGT_WARN, "Config: reload by URL-Filter finished with error:\n%s", text);
    else
        g_zvlogGlobal.Print(LOGT_INFO, "Config: reload by URL-Filter");
    ConfigSnapshot::ReleaseRef(snapshot);
}
