#pragma once
// One entry of automatic reporting: the reports of a sub-section of
// AUTOREPORTING, mailed as report.html to each of its recipients on chosen
// days of the week or month at a time of day.
//
// Section keys: REPORTS (report names, separated by commas), EMAIL
// (mailboxes, separated by commas), PERIOD (WEEK or MONTH, a value that
// begins with either), DAYS (1-7 Monday to Sunday, or 1-31), TIME (hh:mm).
//
// An entry is shared by its scheduler job and the runs in progress through
// a reference count; the last Release deletes it. Nothing changes an entry
// after Parse, so runs read it without a lock.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "reports/ReportFilter.h"

class CCfgTree;
class ConfigSnapshot;
class ReportStore;

class AutoReportingEntry {
public:
    // References 1. The store builds the pages.
    AutoReportingEntry(const char* name, ReportStore& store);
    AutoReportingEntry(const AutoReportingEntry&) = delete;
    AutoReportingEntry& operator=(const AutoReportingEntry&) = delete;

    // Reads section (null: missing) with the report definitions of
    // snapshot. Stops at the first error with its text in error: "empty
    // section", "no report entries", "report entry not found: %s", "report
    // entry invalid (configuration parsing error): %s", "no email entries",
    // "email entry invalid: %s", "period configuration invalid", "no day
    // entries", "day entry invalid: %s", "time entry invalid: %s".
    bool Parse(CCfgTree* section, ConfigSnapshot* snapshot, FString& error);

    void AddRef() { __atomic_add_fetch(&m_references, 1, __ATOMIC_SEQ_CST); }
    // Drops a reference; the last one deletes the entry.
    void Release();

    // Builds the page and mails it to each recipient through the send
    // queue, logging the outcome per recipient.
    void Run();

    const char* Name() const {
        return m_name.Data() != nullptr ? reinterpret_cast<const char*>(m_name.Data()) : "";
    }
    bool Monthly() const { return m_monthly; }
    // Scheduler day mask: weekly, bit 0 Sunday .. bit 6 Saturday; monthly,
    // bit d-1 for day d.
    u32 DayMask() const { return m_dayMask; }
    u16 Hour() const { return m_hour; }
    u16 Minute() const { return m_minute; }
    const CMyStringListT& Recipients() const { return m_recipients; }
    const Report::FilterList& Reports() const { return m_reports; }

private:
    ~AutoReportingEntry() = default;
    // Mails the page to one recipient; false when the mail could not be
    // handed to the send queue.
    bool Mail(const char* recipient, CMyStream& page);

    Report::FilterList m_reports;
    CMyStringListT m_recipients;
    u32 m_dayMask = 0;
    bool m_monthly = false;
    u16 m_hour = 0;
    u16 m_minute = 0;
    u32 m_references = 1;
    FString_G m_name;
    ReportStore& m_store;
};
