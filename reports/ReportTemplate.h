#pragma once
// ReportTemplate: the HTML page of reports, report_template.html, cut at its
// twelve markers into the head, nine chart-code blocks (one per chart and
// shape), the middle, the entry of one report and the tail. A template
// lives in one configuration snapshot (loaded by every configuration load)
// and never changes there.
//
// Markers, matched without regard to case, in this order:
// %%chartcode_pie_filled%% %%chartcode_pie_sliced%% %%chartcode_pie_empty%%
// %%chartcode_line%% %%chartcode_table%% %%chartcode_bar_vertical%%
// %%chartcode_bar_vertical_stacked%% %%chartcode_bar_horizontal%%
// %%chartcode_bar_horizontal_stacked%% %%chartcode%% %%chartentry_start%%
// %%chartentry_end%%

#include "config/ConfigSnapshot.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

namespace Report {
class Filter;
}

class ReportTemplate : public SnapshotPart {
public:
    enum Piece {
        kHead,
        kPieFilled,
        kPieSliced,
        kPieEmpty,
        kLine,
        kTable,
        kBarVertical,
        kBarVerticalStacked,
        kBarHorizontal,
        kBarHorizontalStacked,
        kMiddle,
        kEntry,
        kTail,
        kPieceCount
    };

    ReportTemplate() = default;
    ~ReportTemplate() override;
    ReportTemplate(const ReportTemplate&) = delete;
    ReportTemplate& operator=(const ReportTemplate&) = delete;

    // Frees the text held, reads the file at path and parses it. False with
    // error set ("report-template '<path>': Failed to open", "... Out of
    // memory", "... Unexpected end of file", or the parse error).
    bool Load(const char* path, FString& error);
    // Cuts the text held into its pieces; false with "report-template: <marker>
    // keyword missing" for the first marker not found, or "report-template:
    // <marker> out of order" for one found before the marker it must follow.
    bool Parse(FString& error);
    // Takes a copy of text and parses it (tests, built-in pages).
    bool SetText(const char* text, u32 length, FString& error);

    // Copies the chart-code piece of the filter's chart and shape; false
    // when it has none.
    bool SelectChartCode(const Report::Filter& filter, FString& code) const;
    // Appends a piece.
    void AppendPiece(Piece piece, FString& out) const;

    // The report template of a snapshot; null when it has none.
    static const ReportTemplate* Of(const ConfigSnapshot* snapshot);

    // The configuration load's step: conf/report/report_template.html, else
    // image/report/report_template.html (relative to the installation
    // directory) into snapshot. False with the second attempt's error
    // appended to messages.
    static bool LoadIntoSnapshot(ConfigSnapshot* snapshot, FString& messages);

private:
    void Free();

    char* m_text = nullptr;
    u32 m_length = 0;
    u32 m_start[kPieceCount] = {};
    u32 m_size[kPieceCount] = {};
};
