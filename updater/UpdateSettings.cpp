// The updater's settings: the product's configuration files (local overlay
// first, as the service loads them), the section "autoupdate", the proxy,
// the log and the storage modes of the command line.

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "streams/stream/CMyStreamHandle.h"
#include "updater/AutoUpdate.h"

namespace {

// No update server is built in: the administrator names one in
// "autoupdate/webserver"; until then nothing is fetched.
constexpr const char* kDefaultServer = "";

// Cuts text that is too long, terminates the result in every case and turns null into an empty
// text.
void CopyText(char* out, u32 size, const char* text) { snprintf(out, size, "%s", text != nullptr ? text : ""); }

// Loads path into tree; missing files are fine (true), a file that does not
// load is not.
bool LoadFile(CCfgTree* tree, const char* path, bool* exists) {
    struct stat info;
    *exists = stat(path, &info) == 0;
    if (!*exists) return true;
    CMyStreamHandle stream(0, 0, 0);
    if (!stream.OpenSequentialRead(path)) return false;
    // An empty file counts as one that does not load.
    return stream.GetSize() != 0 && tree->LoadFromStream(&stream);
}

// Case is ignored. An unknown keyword is not reported but gives kModeNormal, the same as "normal".
i32 ModeFromKeyword(const char* keyword) {
    if (strcasecmp(keyword, "fs_dumpversions") == 0) return kModeDumpVersions;
    if (strcasecmp(keyword, "fs_server") == 0) return kModeServer;
    if (strcasecmp(keyword, "fs_client") == 0) return kModeClient;
    return kModeNormal;
}

} // namespace

// Fills the members of the updater from the configuration and then from the command line. False
// means that the run can't go on: the product's configuration does not load, a proxy is wanted
// without a host, a storage mode has no path, or "-forceproduct" has no value.
bool CAutoUpdate::LoadUpdateSettings(int optionCount, char** options) {
    CCfgTree config;
    bool exists = false;
    // A broken local overlay is only reported, while a broken product configuration ends the call.
    // A missing file passes in both cases, since LoadFile returns true for it. Both files are
    // loaded into the same tree.
    if (!LoadFile(&config, "conf/local.conf", &exists))
        m_log.Print(LOGT_WARN, "Could not load local configuration file");
    if (!LoadFile(&config, m_product->configFile, &exists)) return false;

    // The log first, so that the messages below reach it.
    FString_G logPath;
    logPath.SetCStr(config.GetPathStringF("", "%s", m_product->logPathKey));
    if (logPath.Length() == 0) {
        // Without a configured path the log goes to "log/" below the working directory.
        logPath.SetCStr("log/");
    } else if (!m_product->logPathIsFolder) {
        const char* text = logPath.CStr();
        const char* cut = strchr(text, '/');
        // A backslash is looked for only when the path has no slash.
        if (cut == nullptr) cut = strchr(text, '\\');
        if (cut != nullptr) logPath.CutRight(static_cast<u32>(strlen(cut)));
    }
    // The file name is appended directly in the format below, so the folder must end in a slash.
    if (logPath.Length() != 0 && logPath.CStr()[logPath.Length() - 1] != '/') logPath.AppendChar('/');
    m_logDir.SetCStr(logPath.CStr());
    FString_G logFile;
    logFile.Format("%supdate.log", m_logDir.CStr());
    m_log.SetConsoleOutput();
    m_log.Setup(~0u, LOGF_TYPES | LOGF_TRIM, logFile.CStr(), 4194304, nullptr, nullptr, 0, nullptr, nullptr, 0, 0);

    CCfgTree* section = config.GetSubTree("autoupdate");
    // Without a section "autoupdate" the same keys are read from the root of the configuration.
    if (section == nullptr) section = &config;
    // Starts from an empty request, so no proxy or login of an earlier call remains.
    m_request = HttpGetRequest();
    m_binaryMode = static_cast<u32>(section->GetChoice("binaryupdate", kBinaryYes, "no", "yes", "modulesonly", nullptr));
    const char* server = section->GetString("webserver", kDefaultServer);
    // Server names are cut at 255 characters.
    m_server.Assign(server, static_cast<u32>(strnlen(server, 255)));

    // Three cases: "yes" takes the proxy of this section, any other value means no proxy even if
    // "internet/proxy" names one, and only a missing key falls back to "internet/proxy".
    const char* useProxy = section->GetString("useproxy", nullptr);
    if (useProxy != nullptr) {
        if (strcasecmp(useProxy, "yes") == 0) {
            const char* host = section->GetString("proxyserver", "");
            if (host[0] == 0) {
                m_log.Print(LOGT_WARN, "No Proxy-server specified");
                return false;
            }
            CopyText(m_request.proxyHost, sizeof m_request.proxyHost, host);
            // The port of the configured proxy, "host:port" or the proxy
            // section's port; 8080 without either.
            const char* colon = strchr(m_request.proxyHost, ':');
            m_request.port = 8080;
            if (colon != nullptr) {
                // "proxy:3128" gives port 3128 and, once the colon is overwritten, the host
                // "proxy". The cut is made in the request's own copy of the text.
                m_request.port = static_cast<u16>(strtoul(colon + 1, nullptr, 10));
                m_request.proxyHost[colon - m_request.proxyHost] = 0;
            } else if (CCfgTree* proxy = config.GetSubTree("internet/proxy")) {
                m_request.port = static_cast<u16>(proxy->GetInt("http_port", 8080));
            }
            CopyText(m_request.proxyUser, sizeof m_request.proxyUser, section->GetString("proxyuser", ""));
            CopyText(m_request.proxyPassword, sizeof m_request.proxyPassword, section->GetString("proxypassword", ""));
        }
    } else if (CCfgTree* proxy = config.GetSubTree("internet/proxy")) {
        // Without "http_host" the host stays empty, which stands for a direct connection.
        CopyText(m_request.proxyHost, sizeof m_request.proxyHost, proxy->GetString("http_host", ""));
        m_request.port = static_cast<u16>(proxy->GetInt("http_port", 8080));
        CopyText(m_request.proxyUser, sizeof m_request.proxyUser, proxy->GetString("auth_user", ""));
        CopyText(m_request.proxyPassword, sizeof m_request.proxyPassword, proxy->GetString("auth_pass", ""));
    }
    // The log tells only whether a proxy user is set; neither the name nor the password is
    // written.
    if (m_request.proxyHost[0] != 0)
        m_log.Print(LOGT_INFO, "Using proxy server: %s:%hu (auth:%s)", m_request.proxyHost, m_request.port,
                    m_request.proxyUser[0] != 0 ? "yes" : "no");

    // m_mode is used as an index into this array in the warnings below, so its order must match
    // the values of the mode constants.
    static const char* const kModes[] = {"normal", "fs_dumpversions", "fs_server", "fs_client"};
    m_mode = static_cast<u32>(section->GetChoice("mode", kModeNormal, kModes[0], kModes[1], kModes[2], kModes[3], nullptr));
    // A mode set in the configuration takes precedence: the command line is then not read at all,
    // and "-forceproduct" has no effect either; "fs_force_product" takes its place.
    if (m_mode != kModeNormal) {
        // Only the dump of versions has a default folder; the server and client modes must name
        // theirs.
        const char* path = section->GetString("fs_path", m_mode == kModeDumpVersions ? "update" : "");
        if (path[0] == 0) {
            m_log.Print(LOGT_WARN, "%s requires storage-path specified via 'fs_path'", kModes[m_mode]);
            return false;
        }
        m_storage.SetCStr(path);
        m_forcedProduct.SetCStr(section->GetString("fs_force_product", ""));
    } else {
        bool pathAllowed = true;
        for (int i = 0; i < optionCount; i++) {
            if (strcasecmp(options[i], "-mode") == 0) {
                // The increment consumes the keyword, so it isn't looked at again as an option. A
                // "-mode" at the end of the line counts as an empty keyword and gives normal mode.
                const char* keyword = i + 1 < optionCount ? options[++i] : "";
                m_mode = static_cast<u32>(ModeFromKeyword(keyword));
                if (m_mode == kModeNormal) {
                    pathAllowed = false;
                    continue;
                }
                if (!pathAllowed) continue;
                // The path is optional, and an argument that starts with '-' is taken as the next
                // option. "-mode fs_dumpversions -forceproduct x" therefore stores in "update" and
                // still handles "-forceproduct".
                if (i + 1 < optionCount && options[i + 1][0] != '-') {
                    m_storage.SetCStr(options[++i]);
                } else if (m_mode == kModeDumpVersions) {
                    m_storage.SetCStr("update");
                } else {
                    m_log.Print(LOGT_WARN, "%s requires storage-path specified via 'fs_path'", kModes[m_mode]);
                    return false;
                }
            } else if (strcasecmp(options[i], "-forceproduct") == 0) {
                if (i + 1 >= optionCount) {
                    m_log.Print(LOGT_WARN, "-forceproduct required product-id");
                    return false;
                }
                m_forcedProduct.SetCStr(options[++i]);
            }
        }
    }
    // The null default tells a missing key from one that is set. Base 0 lets strtoul accept
    // hexadecimal too: "0x3D17" is 15639.
    const u32 port = config.GetPathStringF(nullptr, "remotemanager/port") != nullptr
                         ? static_cast<u32>(strtoul(config.GetPathStringF("0", "remotemanager/port"), nullptr, 0))
                         : 0;
    // The range is checked before the cast to 16 bits. 0, 70000 or a text without a number select
    // the product's default port; without the check 70000 would become 4464.
    m_remotePort = port != 0 && port < 65536 ? static_cast<u16>(port) : m_product->defaultRemotePort;
    return true;
}
