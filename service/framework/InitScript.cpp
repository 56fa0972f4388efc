/*
 * Installs, removes and detects the SysV init script of the service together with its runlevel
 * links. The paths are built from a root prefix that must end with "/", as GetSystemRoot delivers
 * it, and from the service name. Writing formats the whole text first, puts the script in place by
 * a rename and only then creates the links. Removal derives the same paths again, so both sides
 * depend on the one prefix table.
 */
#include "service/framework/InitScript.h"

#include <errno.h>
#include <string.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "service/framework/CZvServiceMain.h"

namespace {

// Indexed by runlevel 0 to 6: S links start the service in 2 to 5, K links stop it in 0, 1 and 6.
// This must agree with the Default-Start and Default-Stop lines of the script header.
const char* const kLinkPrefix[7] = {"K01", "K01", "S85", "S85", "S85", "S85", "K01"};

struct ReloadWord {
    u32 flag;
    const char* word;
};
const ReloadWord kReloadWords[] = {
    {kServiceReloadCfg, "reloadcfg"},
    {kServiceReloadVdb, "reloadvdb"},
    {kServiceReloadSdb, "reloadsdb"},
    {kServiceReloadUdb, "reloadudb"},
};

void ScriptPath(const char* root, const char* name, FString_G* out) {
    out->SetCStr(root);
    out->AppendFormat("etc/init.d/%s", name);
}

// level must be below 7, the size of the prefix table. Level 3 and the name vigilox give
// "etc/rc3.d/S85vigilox" below the root.
void LinkPath(const char* root, u32 level, const char* name, FString_G* out) {
    out->SetCStr(root);
    out->AppendFormat("etc/rc%u.d/%s%s", level, kLinkPrefix[level], name);
}

// stat follows links, so a dangling link counts as absent, as does any path that stat fails on.
bool Exists(const FString_G& path) {
    struct stat info;
    return stat(const_cast<FString_G&>(path).CStr(), &info) == 0;
}

} // namespace

void GetSystemRoot(FString_G* out) {
    const char* root = getenv("VX_SYSTEM_ROOT");
    out->SetCStr(root != nullptr && root[0] != 0 ? root : "/");
    // The text is never empty here, so reading its last character is valid. "/tmp/r" becomes
    // "/tmp/r/".
    if (out->Data()[out->Length() - 1] != '/') out->AppendChar('/');
}

// The texts go in without any escaping, and name is used twice, in the header and as SNAME.
void FormatInitScript(FString_G* out, const char* name, const char* display, const char* daemon, u32 options) {
    out->Format("#!/bin/sh\n"
                "\n"
                "### BEGIN INIT INFO\n"
                "# Provides: %s\n"
                "# Required-Start:\n"
                "# Required-Stop:\n"
                "# Default-Start: 2 3 4 5\n"
                "# Default-Stop: 0 1 6\n"
                "# Short-Description: %s\n"
                "# Description:\n"
                "### END INIT INFO\n"
                "PATH=/bin:/usr/bin:/sbin:/usr/sbin:/usr/local/bin:/usr/local/sbin\n"
                "DAEMON=%s\n"
                "SNAME=\"%s\"\n"
                "case \"$1\" in\n",
                name, display, daemon, name);
    for (const char* word : {"start", "stop", "status"})
        out->AppendFormat("  %s)\n    $DAEMON -%s -sname $SNAME\n    ;;\n", word, word);
    // Options 0x12 add the cases reloadcfg (0x02) and reloadudb (0x10). The usage line below tests
    // the same flags, so it lists the same reload words.
    for (const ReloadWord& reload : kReloadWords) {
        if ((options & reload.flag) != 0)
            out->AppendFormat("  %s)\n    $DAEMON -%s -sname $SNAME\n    ;;\n", reload.word, reload.word);
    }
    out->AppendFormat("  force-reload|restart)\n    $DAEMON -restart -sname $SNAME\n    ;;\n"
                      "  *)\n"
                      "    echo \"Usage: %s/$SNAME {start|stop|status|restart",
                      "/etc/init.d");
    for (const ReloadWord& reload : kReloadWords) {
        if ((options & reload.flag) != 0) out->AppendFormat("|%s", reload.word);
    }
    out->AppendFormat("}\"\n    exit 1\nesac\nexit $?\n");
}

bool WriteInitScript(const char* root, const char* name, const char* display, const char* daemon, u32 options,
                     FString_G* reason) {
    FString_G text, path, temp;
    FormatInitScript(&text, name, display, daemon, options);
    ScriptPath(root, name, &path);
    // Must be read before the rename, after which the script exists in any case.
    const bool installedBefore = Exists(path);
    temp.SetCStr(path.CStr());
    temp.Append(".tmp", 4);
    // A crash leaves the old script or the new one, never half of one.
    unlink(temp.CStr());
    // O_EXCL accepts only a name that is free, hence the unlink before it.
    int fd = open(temp.CStr(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
    bool ok = fd >= 0;
    int error = errno;
    if (fd >= 0) {
        ok = write(fd, text.Data(), text.Length()) == static_cast<ssize_t>(text.Length());
        // fchmod is needed because the umask cuts the mode given to open: 077 would leave 0700.
        // The fsync comes before the rename, so the content is on disk before the new name points
        // to it.
        ok = fchmod(fd, 0755) == 0 && fsync(fd) == 0 && ok;
        close(fd);
        ok = ok && rename(temp.CStr(), path.CStr()) == 0;
        // Saved before the unlink, which could overwrite errno.
        error = errno;
        if (!ok) unlink(temp.CStr());
    }
    if (!ok) {
        reason->Format("the init script '%s' cannot be written (%s)", path.CStr(), strerror(error));
        return false;
    }
    FString_G target, link;
    // The target is relative to the rcN.d directory that holds the link, so it stays correct under
    // any root.
    target.Format("../init.d/%s", name);
    for (u32 level = 0; level < 7; level++) {
        LinkPath(root, level, name, &link);
        // symlink fails when the name is taken, so a link from an earlier install is removed
        // first.
        unlink(link.CStr());
        // A system without this runlevel directory has no link there.
        if (symlink(target.CStr(), link.CStr()) != 0 && errno != ENOENT) {
            reason->Format("the runlevel link '%s' cannot be written (%s)", link.CStr(), strerror(errno));
            // A first install leaves nothing behind: a script without its
            // links would have "-status" call the service installed.
            if (!installedBefore) RemoveInitScript(root, name);
            return false;
        }
    }
    return true;
}

// Errors are ignored, so this also works on a partial install. Links are found by their current
// prefix; after a change to the table, links with an old prefix would stay behind.
void RemoveInitScript(const char* root, const char* name) {
    FString_G path;
    ScriptPath(root, name, &path);
    unlink(path.CStr());
    for (u32 level = 0; level < 7; level++) {
        LinkPath(root, level, name, &path);
        unlink(path.CStr());
    }
}

bool InitScriptExists(const char* root, const char* name) {
    FString_G path;
    ScriptPath(root, name, &path);
    return Exists(path);
}

bool IsDebianSystem(const char* root) {
    FString_G path;
    path.SetCStr(root);
    // 18 is the length of the literal and has to change with it.
    path.Append("etc/debian_version", 18);
    return Exists(path);
}
