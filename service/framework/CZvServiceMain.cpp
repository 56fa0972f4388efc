#include "service/framework/CZvServiceMain.h"

#include <cstdlib>
#include <cstring>

#include "service/main/ServiceName.h"

namespace {

// A heap copy; null when memory runs out.
char* CopyText(const char* text) { return strdup(text != nullptr ? text : ""); }

} // namespace

CZvServiceMain::CZvServiceMain() : m_serviceName(CopyText("vigilox")), m_displayName(CopyText("ZORVEK Kestrane")) {}

CZvServiceMain::~CZvServiceMain() {
    free(m_serviceName);
    free(m_displayName);
}

bool IsSafeServiceName(const char* name) {
    // A leading "-" would read as an option in the init script's command
    // lines; "." and ".." would name directories instead of files.
    return IsValidServiceName(name) && name[0] != '.' && name[0] != '-';
}

bool CZvServiceMain::SetServiceName(const char* name) {
    if (!IsSafeServiceName(name)) return false;
    char* copy = CopyText(name);
    if (copy == nullptr) return false;
    free(m_serviceName);
    m_serviceName = copy;
    return true;
}

void CZvServiceMain::SetDisplayName(const char* name) {
    char* copy = CopyText(name);
    if (copy == nullptr) return;
    free(m_displayName);
    m_displayName = copy;
}

bool CZvServiceMain::CheckConfiguration(FString* reason) {
    reason->Empty();
    return true;
}
