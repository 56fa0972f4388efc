/*
 * Turns configuration entries into timed jobs and runs each due one on its own thread. Update
 * clears the old jobs, parses one entry per name in the section and hands it to the scheduler as
 * the job's owner. When the job falls due, StartRun passes the entry on to RunThread. The entry's
 * reference count ties these steps together.
 */
#include "reports/AutoReporting.h"

#include "config/ConfigSnapshot.h"
#include "core/winport/Threads.h"
#include "reports/AutoReportingEntry.h"
#include "service/log/FZvLogD.h"
#include "streams/config/CCfgTree.h"

namespace AutoReportingSchedule {

namespace {

constexpr char kJobName[] = "autorep";
// Update casts the owner of each job this matches to AutoReportingEntry, so no other job in the
// same scheduler may have a name beginning with autorep.
constexpr char kJobPattern[] = "autorep*";
constexpr u64 kRunStack = 512 * 1024;

void* RunThread(void* argument) {
    AutoReportingEntry* entry = static_cast<AutoReportingEntry*>(argument);
    entry->Run();
    entry->Release();
    return nullptr;
}

void Warn(const char* name, const char* error) {
    g_zvlogGlobal.Print(LOGT_WARN, "AutoReporting entry '%s' invalid: %s", name,
                        error != nullptr && error[0] != 0 ? error : "invalid key");
}

} // namespace

void Update(CScheduler& scheduler, ReportStore& store, ConfigSnapshot* snapshot) {
    // Each job holds one reference to its entry; a run in progress keeps
    // its own.
    CScheduler::Job job;
    // Removing the job just found is what ends the loop. The jobs share one name, so the owner
    // tells them apart, and its reference is dropped only once the job is gone.
    while (scheduler.Find(&job, CScheduler::kByName, kJobPattern, nullptr, nullptr)) {
        scheduler.Remove(CScheduler::kByName | CScheduler::kByOwner, kJobPattern, job.owner,
                         nullptr);
        if (job.owner != nullptr) static_cast<AutoReportingEntry*>(job.owner)->Release();
    }
    CCfgTree* section = snapshot != nullptr ? snapshot->GetSubTree("AUTOREPORTING") : nullptr;
    if (section == nullptr) return;
    CMyStringListT names;
    section->CollectNames("*", &names, true);
    for (const CMyStringListT::Node* n = names.head; n != nullptr; n = n->next) {
        AutoReportingEntry* entry = new AutoReportingEntry(n->Text(), store);
        FString_G error;
        if (!entry->Parse(section->GetSubTree(n->Text()), snapshot, error)) {
            Warn(n->Text(), error.CStr());
            entry->Release();
            continue;
        }
        const u32 kind = entry->Monthly() ? CScheduler::kEveryMonths : CScheduler::kEveryWeeks;
        if (scheduler.Add(kJobName, entry, StartRun, kind, 1, entry->DayMask(), entry->Hour(),
                          entry->Minute(), 0, nullptr) == nullptr) {
            // Parse takes the numbers as they are; the scheduler knows no
            // hour above 23 or minute above 59.
            FString_G text;
            text.Format("time entry invalid: %02u:%02u", entry->Hour(), entry->Minute());
            Warn(n->Text(), text.CStr());
            entry->Release();
        }
    }
}

void StartRun(const CScheduler::Job* job) {
    AutoReportingEntry* entry = static_cast<AutoReportingEntry*>(job->owner);
    // Taken before the thread exists, because an Update during the run may drop the job's
    // reference. RunThread releases it; if no thread starts, that has to happen here.
    entry->AddRef();
    if (CreateThread(RunThread, entry, kRunStack) == 0) {
        g_zvlogGlobal.Print(LOGT_ALERT, "AutoReporting: Could not start autoreport %s",
                            entry->Name());
        entry->Release();
    }
}

} // namespace AutoReportingSchedule
