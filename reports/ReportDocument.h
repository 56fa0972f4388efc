#pragma once
// ReportDocument: one HTML page of reports under construction. Each report
// adds its chart code (its data series as script arrays) and its entry (the
// filled entry piece); Write puts the template's head, the chart codes, the
// middle, the entries and the tail together. Charts are numbered 0, 1, 2...
// in the order they were added; a report that failed adds an error entry
// with index "_error" and no chart code.
//
// Texts of the configuration (titles, texts, group parameters) are escaped
// for HTML; labels out of the data lines for script strings. The head's
// "%chartscript%" becomes the charting script built into the program, so
// the page loads nothing from elsewhere.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class CMyStream;
class ReportTemplate;

namespace Report {
class Filter;
}

class ReportDocument {
public:
    // The page of template (not owned; it outlives the document).
    explicit ReportDocument(const ReportTemplate* pageTemplate) : m_template(pageTemplate) {}

    // Adds a report from its data lines (as Report::Filter::WriteData wrote
    // them, one entry a line without line end). False, with nothing added,
    // when there is no filter or template, fewer than two lines, or the
    // lines do not fit the chart.
    bool AddReport(const Report::Filter* filter, const CMyStringListT& lines);
    // Adds the error entry of a report whose query failed.
    void AddError(const Report::Filter* filter, const char* error);
    // Writes the page and flushes the stream; false when a write failed.
    bool Write(CMyStream* out) const;

    u16 ChartCount() const { return m_counter; }

private:
    bool AddPieChart(const Report::Filter& filter, const CMyStringListT& lines, FString& code) const;
    bool AddSeriesChart(const Report::Filter& filter, const CMyStringListT& lines, FString& code) const;
    void FillEntry(const Report::Filter& filter, FString& entry, bool error, const char* errorText) const;

    const ReportTemplate* m_template;
    FString_G m_chartCode;
    FString_G m_entries;
    u16 m_counter = 0;
};
