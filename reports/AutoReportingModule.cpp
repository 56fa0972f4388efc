// The service's automatic reporting module, on the service's scheduler and
// report store.

#include "config/ConfigSnapshot.h"
#include "reports/AutoReporting.h"
#include "reports/ReportStore.h"
#include "service/main/Main.h"

extern ReportStore g_reportStore;

AutoReporting::AutoReporting() : Module("AutoReporting", "config") {}

void AutoReporting::Update() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    AutoReportingSchedule::Update(g_scheduler, g_reportStore, snapshot);
    ConfigSnapshot::ReleaseRef(snapshot);
}

namespace {

AutoReporting g_autoReporting;

} // namespace
