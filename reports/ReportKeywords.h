#pragma once
// The keyword tables of report definitions and the label table that turns
// column names, units and keywords into the words a reader sees.

#include "core/winport/WinTypes.h"

namespace ReportKeywords {

// Index of the entry that equals text, ASCII letters without regard to case;
// -1 for none, an empty or a null text. table ends with a null entry.
int IndexOfNameNoCase(const char* text, const char* const* table);

// Null-terminated tables; the index of an entry is the stored value.
extern const char* const kKinds[];        // HTTP, SMTP
extern const char* const kCharts[];       // PIE, BAR, LINE, TABLE
extern const char* const kPieShapes[];    // FILL, SLICE, EMPTY
extern const char* const kBarShapes[];    // VERTSTACK, VERT, HORSTACK, HOR
extern const char* const kTimeUnits[];    // HOUR ... YEAR
extern const char* const kSizeUnits[];    // K, M, G
extern const char* const kHttpGroups[];   // 24 groups
extern const char* const kSmtpGroups[];   // ALL_MAILBOX_PARAM, ALL, TOP_MAILBOX

enum Kind { kHttp = 0, kSmtp = 1 };
enum Chart { kPie = 0, kBar = 1, kLine = 2, kTable = 3 };
enum PieShape { kFill = 0, kSlice = 1, kEmpty = 2 };
enum BarShape { kVertStack = 0, kVert = 1, kHorStack = 2, kHor = 3 };
enum TimeUnit { kHour = 0, kDay = 1, kWeek = 2, kMonth = 3, kQuarter = 4, kYear = 5 };

// The unit's name ("HOUR" ... "YEAR"), "NONE" for any other index.
const char* TimeUnitName(int unit);
// "K", "M", "G", "NONE" for any other index.
const char* SizeUnitName(int unit);

// The reader's label of a column name, unit text or keyword: the first key
// of the label table with which the name (letters upper-cased) begins; the
// name itself when none does.
const char* LookupReportLabel(const char* name);
// As LookupReportLabel, but only a key equal to the whole name counts: for
// texts out of the database (domains, mailboxes, groups), which must not
// read as a label merely because they begin like one.
const char* LookupExactReportLabel(const char* name);

} // namespace ReportKeywords
