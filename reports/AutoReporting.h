#pragma once
// Automatic reporting: the entries of the configuration section
// AUTOREPORTING as scheduler jobs named "autorep", one per valid entry. A
// due job starts a run of its entry on a thread of its own, so a long
// report never holds up the scheduler; a reload replaces the jobs, and a
// run in progress finishes with the entry it started with.

#include "core/schedule/CScheduler.h"
#include "service/base/Module.h"

class ConfigSnapshot;
class ReportStore;

namespace AutoReportingSchedule {

// Replaces the "autorep" jobs of scheduler by the valid entries of
// snapshot's AUTOREPORTING section (none when it is missing); each invalid
// entry is logged as a warning and gets no job. Call it on the thread that
// owns the scheduler.
void Update(CScheduler& scheduler, ReportStore& store, ConfigSnapshot* snapshot);

// The job's callback: starts a run of the job's entry on a detached thread.
void StartRun(const CScheduler::Job* job);

} // namespace AutoReportingSchedule

// The service module "AutoReporting": rebuilds the schedule of the
// service's scheduler at start and after every configuration load.
class AutoReporting : public Module {
public:
    AutoReporting();
    void Update() override;
};
