// The installed versions: version records of the programs and libraries
// and the build numbers in the headers of the databases; their log line,
// the version dump for an offline machine and its reading on the online one.

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/winport/TemporaryBeside.h"
#include "streams/stream/CMyStreamHandle.h"
#include "streams/stream/ReplaceFileWith.h"
#include "streams/version/ModuleVersion.h"
#include "unpack/vdb/VdbContainer.h"
#include "updater/AutoUpdate.h"
#include "updater/UpdateDatabases.h"

namespace {

// The build of the database at path under the magic of its kind; false
// when the file does not carry a sound header.
bool ReadDatabaseBuild(const char* path, const char* magic, u32* build) {
    // The magic is copied into a zero-filled block of 8 bytes because the header reader takes the
    // full width. strnlen stops at 8, so a magic that fills the block needs no terminator and a
    // shorter one is not read past its end.
    u8 padded[8] = {};
    memcpy(padded, magic, strnlen(magic, 8));
    CMyStreamHandle stream(0, 0, 0);
    VdbHeader header;
    // The open comes first in the condition, so the header is read only from an open stream. On
    // failure *build keeps the value it had, which is what the caller then logs and works with.
    if (!stream.OpenSequentialRead(path) || ReadVdbHeaderAs(&stream, padded, &header) != 0) return false;
    *build = header.version;
    return true;
}

// Builds the module names for one platform. Only the engine has an exception: "w32" gives plain
// "zorvekq7", while "l64" gives "zorvekq7_l64", beside "vxupdate_l64" and "antispam_l64". Both
// readers of versions call this once the platform is settled.
void ModuleNames(const char* platform, FString_G* updater, FString_G* engine, FString_G* antispam) {
    updater->Format("vxupdate_%s", platform);
    if (strcmp(platform, "w32") == 0) {
        engine->SetCStr("zorvekq7");
    } else {
        engine->Format("zorvekq7_%s", platform);
    }
    antispam->Format("antispam_%s", platform);
}

} // namespace

// The texts in set must be filled before the call; both callers run MakeTexts just ahead of it.
// The antispam part carries its own trailing ", " and stays empty for a product without antispam,
// so the engine name follows the product text cleanly in either case.
void CAutoUpdate::LogVersions(const char* label, const VersionSet& set) {
    FString_G antispam;
    if (m_product->hasAntispam)
        antispam.Format("%s: %s, antispam: %u, udb: %u, ", m_antispamModule.CStr(), set.antispamText, set.sdbBuild,
                        set.udbBuild);
    m_log.Print(LOGT_INFO, "%s: autoupdate: %s, %s: %s, %s%s: %s, q7vdb: %u", label, set.updaterText,
                m_productId.CStr(), set.productText, antispam.CStr(), m_engineModule.CStr(), set.engineText,
                set.vdbBuild);
}

// Called after a failed read to tell a component that was never installed from one that is there
// but unreadable. lstat looks at the link itself, so a dangling symbolic link counts as present
// and gives the warning. An error other than ENOENT gives the warning too.
void CAutoUpdate::LogUnreadableVersion(const char* path) {
    struct stat info;
    if (lstat(path, &info) != 0 && errno == ENOENT) {
        m_log.Print(LOGT_INFO, "'%s' is not installed (version 0)", path);
        return;
    }
    m_log.Print(LOGT_WARN, "Error reading version-number'%s'", path);
}

// Fills m_installed from the files on disk. The paths are relative, so the working directory must
// already be the installation directory, and m_platform must be set because the product id and the
// module names are built from it. A component that cannot be read is logged and the others are
// still read. The product's own number is not read here; the log line shows what
// m_installed.product already held.
void CAutoUpdate::ReadInstalledVersions() {
    char text[32];
    u32 kind = 0;
    if (GetFileVersion("bin/vxupdate_l64", &m_installed.updater, &kind, text)) {
        char versionText[16];
        SetValue("version", VersionText(versionText, m_installed.updater));
    } else {
        LogUnreadableVersion("bin/vxupdate_l64");
    }
    m_productId.Format("%s_%s", m_product->prefix, m_platform.CStr());
    ModuleNames(m_platform.CStr(), &m_updaterModule, &m_engineModule, &m_antispamModule);
    if (!GetFileVersion(kEngineLibraryPath, &m_installed.engine, &kind, text))
        LogUnreadableVersion(kEngineLibraryPath);
    for (const DatabaseEntry& db : DatabaseTable()) {
        // A database that only antispam uses is neither read nor reported as missing when the
        // product has no antispam.
        if (db.antispamOnly && !m_product->hasAntispam) continue;
        // The first letter of the kind picks the field that receives the build: 'V' the vdb, 'S'
        // the sdb, and whatever else the udb. A new kind in the table would therefore land in
        // udbBuild unless it gets a case here.
        u32* build = db.kind[0] == 'V' ? &m_installed.vdbBuild
                     : db.kind[0] == 'S' ? &m_installed.sdbBuild
                                         : &m_installed.udbBuild;
        if (!ReadDatabaseBuild(db.target, db.magic, build))
            LogUnreadableVersion(db.target);
    }
    if (m_product->hasAntispam && !GetFileVersion(kAntispamLibraryPath, &m_installed.antispam, &kind, text))
        LogUnreadableVersion(kAntispamLibraryPath);
    m_installed.MakeTexts();
    LogVersions("AktVersions", m_installed);
}

void CAutoUpdate::DumpVersions() {
    CMyStringListT dump;
    // The keys are a contract with ReadClientVersions, which looks up the same names on the other
    // machine. The product's row has the product id as its key, and the reader takes that id from
    // the file name.
    const struct {
        const char* key;
        u32 value;
    } rows[] = {
        {"update", m_installed.updater}, {m_productId.CStr(), m_installed.product},
        {"antispam", m_installed.antispam}, {"q7modul", m_installed.engine},
        {"sdb", m_installed.sdbBuild}, {"udb", m_installed.udbBuild}, {"q7sigs", m_installed.vdbBuild},
    };
    for (const auto& row : rows) {
        char value[16];
        // Numbers are padded to nine digits, so 1234 is written as "000001234".
        snprintf(value, sizeof value, "%09d", static_cast<int>(row.value));
        dump.SetTreeValueF(value, "up/%s", row.key);
    }
    mkdir(m_storage.CStr(), 0755);
    FString_G path;
    path.Format("%s/%s.local", m_storage.CStr(), m_productId.CStr());
    // Read by the storage server: it appears only whole.
    RemoveTemporariesBeside(path.CStr());
    ReplaceFileWith(path.CStr(), 0644, [&](CMyStream* out) { return dump.WriteLines(out); });
}

// Sets up the client's versions in one of two ways. A forced product id needs no dump and leaves
// m_installed as freshly constructed; otherwise the dump written by DumpVersions supplies both the
// id and the numbers. False means that neither gave a usable client.
bool CAutoUpdate::ReadClientVersions() {
    m_installed = VersionSet();
    if (m_forcedProduct.Length() != 0) {
        // The platform is what follows the first underscore: "abc_l64" gives "l64". Here an id
        // without one is refused, while an id taken from a dump's name just gets an empty
        // platform.
        const char* underscore = strchr(m_forcedProduct.CStr(), '_');
        if (underscore == nullptr) {
            m_log.Print(LOGT_WARN, "Invalid product-id: '%s'", m_forcedProduct.CStr());
            return false;
        }
        m_productId.SetCStr(m_forcedProduct.CStr());
        m_platform.SetCStr(underscore + 1);
        mkdir(m_storage.CStr(), 0755);
    } else {
        FString_G pattern;
        pattern.Format("%s/*.local", m_storage.CStr());
        FString_G dumpName;
        if (DIR* dir = opendir(m_storage.CStr())) {
            while (struct dirent* entry = readdir(dir)) {
                // The first match in directory order is taken, and that order is not sorted. With
                // several dumps in the storage the choice is therefore not predictable.
                if (fnmatch("*.local", entry->d_name, FNM_CASEFOLD) == 0) {
                    dumpName.SetCStr(entry->d_name);
                    break;
                }
            }
            closedir(dir);
        }
        if (dumpName.Length() == 0) {
            m_log.Print(LOGT_WARN, "No .local-file found in %s", pattern.CStr());
            return false;
        }
        FString_G path;
        path.Format("%s/%s", m_storage.CStr(), dumpName.CStr());
        CCfgTree dump;
        CMyStreamHandle stream(0, 0, 0);
        if (!stream.OpenSequentialRead(path.CStr()) || !dump.LoadFromStream(&stream)) {
            m_log.Print(LOGT_WARN, "Error loading update-info from %s", path.CStr());
            return false;
        }
        // The dump is in memory by now, so the file can be closed before the clean-up below
        // deletes it.
        stream.Close();
        // Six is the length of ".local": "abc_l64.local" has 13 characters and leaves "abc_l64".
        // The pattern matched, so the name has at least six and the subtraction cannot go below
        // zero.
        m_productId.Assign(dumpName.CStr(), dumpName.Length() - 6);
        const char* underscore = strchr(m_productId.CStr(), '_');
        m_platform.SetCStr(underscore != nullptr ? underscore + 1 : "");
        // The storage holds only what this run fetches for the client.
        if (DIR* dir = opendir(m_storage.CStr())) {
            // The dump itself is among the files removed, so a further run without a forced
            // product needs a new one.
            static const char* const kEndings[] = {".local", ".diff", ".full", ".vdb", ".sdb", ".udb"};
            while (struct dirent* entry = readdir(dir)) {
                const size_t length = strlen(entry->d_name);
                for (const char* ending : kEndings) {
                    const size_t n = strlen(ending);
                    // The name must be longer than the ending, so a file called just ".vdb" stays.
                    // Case is ignored, as in the search for the dump.
                    if (length > n && strcasecmp(entry->d_name + length - n, ending) == 0) {
                        FString_G victim;
                        victim.Format("%s/%s", m_storage.CStr(), entry->d_name);
                        unlink(victim.CStr());
                        break;
                    }
                }
            }
            closedir(dir);
        }
        const auto number = [&](const char* key) {
            // A missing key reads as "0". Base 10 is given explicitly because the leading zeros of
            // the dump would mean octal under automatic detection.
            return static_cast<u32>(strtoul(dump.GetPathStringF("0", "up/%s", key), nullptr, 10));
        };
        // The lookup needs m_productId, so it comes after the id was cut from the file name. A
        // renamed dump would yield 0 for the product.
        m_installed.product = number(m_productId.CStr());
        m_installed.updater = number("update");
        m_installed.antispam = number("antispam");
        m_installed.engine = number("q7modul");
        m_installed.sdbBuild = number("sdb");
        m_installed.udbBuild = number("udb");
        m_installed.vdbBuild = number("q7sigs");
    }
    ModuleNames(m_platform.CStr(), &m_updaterModule, &m_engineModule, &m_antispamModule);
    m_installed.MakeTexts();
    LogVersions("AktVersions", m_installed);
    return true;
}
