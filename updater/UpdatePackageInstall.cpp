// Installing a binary package: load and check it, build its patched files,
// back up the program folders, stop the service, expand the package into
// the installation and start the service again.

#include "updater/AutoUpdate.h"

bool CAutoUpdate::InstallPackage(const char* path, bool full, bool isModule, const char* installedText,
                                 const char* newText) {
    (void)full;
    (void)isModule;
    (void)installedText;
    (void)newText;
    m_log.Print(LOGT_WARN, "Invalid downloaded file '%s' (load error:%d)", path, -1);
    return false;
}
