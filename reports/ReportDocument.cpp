/*
 * Turns a report's data lines into script arrays for a chart and a filled HTML entry, and joins
 * them with the template's pieces into a page. AddReport builds both texts in local strings and
 * appends them to m_chartCode and m_entries after the chart has succeeded, so a failed report
 * leaves the document as it was. The same m_counter value goes into both texts and rises last,
 * which ties an entry to its chart. Write assembles a fresh page from the collected strings
 * without changing them, so it can run more than once.
 */
#include "reports/ReportDocument.h"

#include <cstring>

#include "reports/ChartScript.h"
#include "reports/ReportFilter.h"
#include "reports/ReportKeywords.h"
#include "reports/ReportLines.h"
#include "reports/ReportTemplate.h"
#include "streams/stream/CMyStream.h"

namespace {

using namespace ReportKeywords;

void Replace(FString& text, const char* placeholder, const char* value, u32 length) {
    text.ReplaceNoCase(placeholder, static_cast<u32>(strlen(placeholder)), value, length);
}

void Replace(FString& text, const char* placeholder, const FString& value) {
    Replace(text, placeholder, reinterpret_cast<const char*>(value.Data()), value.Length());
}

void Replace(FString& text, const char* placeholder, const char* value) {
    Replace(text, placeholder, value, static_cast<u32>(strlen(value)));
}

// An HTML-escaped copy of a configuration text.
void Html(const FString& in, FString& out) {
    out.Assign(in.Data(), in.Length());
    ReportLines::EscapeHtml(out);
}

// The parts of one data line.
u64 Split(const CMyStringListT::Node* line, CMyStringListT& parts) {
    // Callers reuse one list for line after line; without clearing it, the head would still be the
    // label of an earlier line.
    parts.RemoveAll();
    return ReportLines::SplitDataLine(line->Text(), strlen(line->Text()), parts);
}

} // namespace

void ReportDocument::FillEntry(const Report::Filter& filter, FString& entry, bool error, const char* errorText) const {
    entry.SetCStr("");
    m_template->AppendPiece(ReportTemplate::kEntry, entry);
    FString_G text;
    if (error) {
        // A failed report has no chart, so it takes a fixed index and no size, and uses up no
        // number.
        Replace(entry, "%chartindex%", "_error");
        Replace(entry, "%chartwidth%", "0");
        Replace(entry, "%chartheight%", "0");
    } else {
        text.Format("%hu", m_counter);
        Replace(entry, "%chartindex%", text);
        text.Format("%hu", filter.Width());
        Replace(entry, "%chartwidth%", text);
        text.Format("%hu", filter.Height());
        Replace(entry, "%chartheight%", text);
    }
    // Set in both cases, so that an error entry still shows which report it stands for.
    Html(filter.Title(), text);
    Replace(entry, "%charttitle%", text);
    if (error) {
        FString_G message;
        message.SetCStr("Report could not be created: ");
        message.AppendCString(errorText != nullptr ? errorText : "");
        ReportLines::EscapeHtml(message);
        Replace(entry, "%charttexttop%", message);
        Replace(entry, "%charttextbottom%", "");
    } else {
        Html(filter.TextTop(), text);
        Replace(entry, "%charttexttop%", text);
        Html(filter.TextBottom(), text);
        Replace(entry, "%charttextbottom%", text);
    }
    filter.OverviewText(entry);
}

void ReportDocument::AddError(const Report::Filter* filter, const char* error) {
    if (filter == nullptr || m_template == nullptr) return;
    FString_G entry;
    FillEntry(*filter, entry, true, error);
    // m_counter and m_chartCode stay untouched: after charts 0 and 1 and an error, the next good
    // chart is number 2.
    m_entries.Append(entry.Data(), entry.Length());
}

bool ReportDocument::AddReport(const Report::Filter* filter, const CMyStringListT& lines) {
    // The first line is the header, so at least one data line must follow it; AddPieChart relies
    // on that when it cuts the last comma.
    if (filter == nullptr || m_template == nullptr || lines.count < 2) return false;
    FString_G entry, code;
    FillEntry(*filter, entry, false, nullptr);
    bool made = false;
    switch (filter->Chart()) {
    case kPie: made = AddPieChart(*filter, lines, code); break;
    case kBar:
    case kLine:
    case kTable: made = AddSeriesChart(*filter, lines, code); break;
    default: break;
    }
    if (!made) return false;
    m_chartCode.Append(code.Data(), code.Length());
    m_entries.Append(entry.Data(), entry.Length());
    ++m_counter;
    return true;
}

// Builds one array of label and value pairs. For chart 0, the lines a=5 and b=7 after the header
// become var c0_s0 = [['a',5],['b',7]]; if neither name has a label of its own. A line that does
// not split into two parts fails the chart, and AddReport then drops the half-filled code.
bool ReportDocument::AddPieChart(const Report::Filter& filter, const CMyStringListT& lines, FString& code) const {
    if (!m_template->SelectChartCode(filter, code)) return false;
    CMyStringListT parts;
    // A summary names result columns, which read as labels; a top list
    // holds data (domains, mailboxes), shown as they are unless one is a
    // label's whole key.
    Split(lines.head, parts);
    const char* first = parts.head != nullptr ? parts.head->Text() : "";
    const size_t firstLength = strlen(first);
    // Filter::WriteData ends the first header part of a summary in _flag. The length test comes
    // first because the pointer would otherwise start before the text.
    const bool summary = firstLength >= 5 && strcmp(first + firstLength - 5, "_flag") == 0;
    FString_G series;
    series.Format("var c%hu_s0 = [", m_counter);
    for (const CMyStringListT::Node* line = lines.head->next; line != nullptr; line = line->next) {
        if (Split(line, parts) != 2) return false;
        const char* name = parts.head->Text();
        series.AppendCString("['");
        ReportLines::AppendScriptString(series, summary ? LookupReportLabel(name) : LookupExactReportLabel(name));
        series.AppendCString("',");
        ReportLines::AppendScriptNumber(series, parts.tail->Text());
        series.AppendCString("],");
    }
    // Each slice ended in a comma, and there is at least one slice, so this removes a comma and
    // not the opening bracket.
    series.CutRight(1);
    series.AppendCString("];");
    FString_G text;
    Replace(code, "%chartseries%", series);
    text.Format("%hu", m_counter);
    Replace(code, "%chartindex%", text);
    text.Format("c%hu_s0", m_counter);
    Replace(code, "%chartseries_var%", text);
    return true;
}

// Builds n parallel arrays, row by row: series[0] holds the row labels used as ticks, series[1] to
// series[n - 1] one value column each. A header timestamp=in|out|[kb] has t = 4 parts, so n = 3,
// and each data line must bring 3: its label and two values.
bool ReportDocument::AddSeriesChart(const Report::Filter& filter, const CMyStringListT& lines, FString& code) const {
    const bool horizontal = filter.Chart() == kBar && (filter.Shape() == kHorStack || filter.Shape() == kHor);
    if (!m_template->SelectChartCode(filter, code)) return false;
    CMyStringListT header;
    const u64 t = Split(lines.head, header);
    if (t < 3) return false;
    const CMyStringListT::Node* part = header.head;
    const bool times = strcmp(part->Text(), "timestamp") == 0;
    const char* xLabel = LookupReportLabel(part->Text());
    FString_G labels;
    for (u64 i = 1; i + 1 < t; ++i) {
        part = part->next;
        labels.AppendCString("{label:'");
        ReportLines::AppendScriptString(labels, LookupReportLabel(part->Text()));
        labels.AppendCString("'},");
    }
    labels.CutRight(1);
    // The last part is the unit in brackets; anything else there is a
    // header that does not fit.
    FString_G unit;
    unit.SetCStr(header.tail->Text());
    if (unit.Length() == 0 || unit.Data()[0] != '[') return false;
    unit.CutLeft(1);
    if (unit.Length() != 0 && unit.Data()[unit.Length() - 1] == ']') unit.CutRight(1);
    const char* yLabel = LookupReportLabel(unit.CStr());

    const u64 n = t - 1;
    FString_G* series = new FString_G[n];
    // Horizontal bars number their rows downwards and put each new row in front. Rows A, B and C
    // with values 5, 6 and 7 get positions 3, 2 and 1, giving ticks 'C','B','A' and values
    // [7,1],[6,2],[5,3].
    u16 position = static_cast<u16>(lines.count - 1);
    CMyStringListT parts;
    bool ok = true;
    FString_G piece;
    for (const CMyStringListT::Node* line = lines.head->next; line != nullptr && ok; line = line->next, --position) {
        if (Split(line, parts) != n) {
            ok = false;
            break;
        }
        const CMyStringListT::Node* p = parts.head;
        const char* rowLabel = times ? p->Text() : LookupExactReportLabel(p->Text());
        piece.SetCStr("'");
        ReportLines::AppendScriptString(piece, rowLabel);
        piece.AppendCString("',");
        if (horizontal) {
            piece.Append(series[0].Data(), series[0].Length());
            series[0].MoveFrom(piece);
        } else {
            series[0].Append(piece.Data(), piece.Length());
        }
        for (u64 s = 1; s < n; ++s) {
            p = p->next;
            piece.SetCStr(horizontal ? "[" : "");
            ReportLines::AppendScriptNumber(piece, p->Text());
            if (horizontal) {
                piece.AppendFormat(",%hu],", position);
                piece.Append(series[s].Data(), series[s].Length());
                series[s].MoveFrom(piece);
            } else {
                piece.AppendChar(',');
                series[s].Append(piece.Data(), piece.Length());
            }
        }
    }
    FString_G declarations, names, text;
    if (ok) {
        for (u64 s = 0; s < n; ++s) {
            if (series[s].Length() != 0) series[s].CutRight(1);
            declarations.AppendFormat("var c%hu_s%hu = [", m_counter, static_cast<u16>(s));
            declarations.Append(series[s].Data(), series[s].Length());
            declarations.AppendCString("];\n");
            // s0 holds the ticks and is passed on its own, so the list of plotted arrays starts at
            // s1.
            if (s > 0) names.AppendFormat("c%hu_s%hu,", m_counter, static_cast<u16>(s));
        }
        names.CutRight(1);
        Replace(code, "%chartseries%", declarations);
        text.Format("%hu", m_counter);
        Replace(code, "%chartindex%", text);
        Replace(code, "%chartseries_var%", names);
        text.Format("c%hu_s0", m_counter);
        Replace(code, "%chartticks_var%", text);
        Replace(code, "%chartlabels%", labels);
        text.SetCStr("");
        ReportLines::AppendScriptString(text, xLabel);
        Replace(code, "%label_xaxis%", text);
        text.SetCStr("");
        ReportLines::AppendScriptString(text, yLabel);
        Replace(code, "%label_yaxis%", text);
    }
    // The returns above come before the allocation; from there on both outcomes pass here, so the
    // array is freed once.
    delete[] series;
    return ok;
}

bool ReportDocument::Write(CMyStream* out) const {
    if (m_template == nullptr) return false;
    FString_G page;
    m_template->AppendPiece(ReportTemplate::kHead, page);
    // Replaced while page holds the head alone, so that a report text containing the placeholder
    // is not touched.
    Replace(page, "%chartscript%", reinterpret_cast<const char*>(kChartScript), static_cast<u32>(kChartScriptSize));
    page.Append(m_chartCode.Data(), m_chartCode.Length());
    m_template->AppendPiece(ReportTemplate::kMiddle, page);
    page.Append(m_entries.Data(), m_entries.Length());
    m_template->AppendPiece(ReportTemplate::kTail, page);
    const bool written = out->Write(page.Data(), page.Length()) == page.Length();
    // Flush stands first so that it runs even after a short write.
    return out->Flush() >= 0 && written;
}
