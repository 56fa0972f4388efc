/*
 * Reads a section of the configuration's REPORTS tree into a filter and writes the result of its
 * database query as text lines. Create chooses the subclass by TYPE; the base constructor reads
 * the common settings and passes the FILTER section back through filterSection. WriteData then
 * works out the time range, gets the SQL from BuildQuery, binds its parameters and prints a header
 * and the rows. In a time series it adds zero lines for slots without a row, walking the slots in
 * step with the rows, which therefore must come in ascending time.
 */
#include "reports/ReportFilter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "config/ConfigSnapshot.h"
#include "reports/ReportKeywords.h"
#include "reports/ReportLines.h"
#include "reports/ReportQuery.h"
#include "reports/ReportTime.h"
#include "core/text/TextMatch.h"
#include "streams/stream/CMyStream.h"

namespace Report {

using namespace ReportKeywords;

namespace {

i64 g_testNow = 0;

i64 Now() {
    const i64 injected = __atomic_load_n(&g_testNow, __ATOMIC_SEQ_CST);
    return injected != 0 ? injected : static_cast<i64>(time(nullptr));
}

u16 ClampPixels(const CCfgTree* section, const char* key) {
    // A missing value gives 400, and so does 200 or a negative one; 70000 becomes 65535, the most
    // a u16 holds.
    const i64 v = static_cast<i32>(section->GetInt(key, 400));
    return static_cast<u16>(v < 400 ? 400 : v > 65535 ? 65535 : v);
}

// The first two tokens of text split at blanks and tabs; the number found.
int TwoTokens(const char* text, FString& first, FString& second) {
    int found = 0;
    const char* p = text != nullptr ? text : "";
    while (*p != 0 && found < 2) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* start = p;
        while (*p != 0 && *p != ' ' && *p != '\t') ++p;
        if (p == start) break;
        (found == 0 ? first : second).Assign(start, static_cast<u32>(p - start));
        ++found;
    }
    return found;
}

// A free text of a report; the configuration writes texts with blanks in
// double quotes, which are not part of the text.
void SetText(FString& out, const char* text) {
    const size_t n = strlen(text);
    if (n >= 2 && text[0] == '"' && text[n - 1] == '"')
        out.Assign(text + 1, static_cast<u32>(n - 2));
    else
        out.SetCStr(text);
}

void Write(CMyStream* stream, const FString& line) { stream->Write(line.Data(), line.Length()); }

// An SQL NULL reads as empty text. SQLite keeps the pointer valid only until the statement steps
// on or the column is converted, so callers copy the text at once.
const char* ColumnText(sqlite3_stmt* s, int i) {
    const unsigned char* text = sqlite3_column_text(s, i);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

} // namespace

void Filter::SetNowForTesting(i64 now) { __atomic_store_n(&g_testNow, now, __ATOMIC_SEQ_CST); }

// Returns a new filter that the caller owns, or null when the name, section or TYPE does not fit
// or memory runs out. A filter with bad settings is still returned, with m_invalid set.
Filter* Filter::Create(const char* name, ConfigSnapshot* snapshot) {
    ConfigSnapshot* own = nullptr;
    if (snapshot == nullptr) snapshot = own = ConfigSnapshot::AcquireCurrent();
    Filter* filter = nullptr;
    // The name becomes one step of the path REPORTS/name/FILTER, so a separator in it would change
    // the path.
    if (snapshot != nullptr && name != nullptr && name[0] != 0 && strchr(name, '/') == nullptr &&
        strchr(name, '\\') == nullptr) {
        CCfgTree* reports = snapshot->GetSubTree("REPORTS");
        CCfgTree* section = reports != nullptr ? reports->GetSubTree(name) : nullptr;
        if (section != nullptr) {
            switch (IndexOfNameNoCase(section->GetString("TYPE", ""), kKinds)) {
            case kHttp: filter = new (std::nothrow) HTTPFilter(name, section); break;
            case kSmtp: filter = new (std::nothrow) SMTPFilter(name, section); break;
            default: break;
            }
        }
    }
    ConfigSnapshot::ReleaseRef(own);
    return filter;
}

Filter::Filter(const char* name, const char* kindText, CCfgTree* section, CCfgTree** filterSection)
    : m_kindText(kindText) {
    *filterSection = nullptr;
    ReadBase(name, section, filterSection);
    // Texts are read through SnapshotName from now on.
    m_name.CStr();
    m_filterPath.CStr();
    m_endDate.CStr();
    m_title.CStr();
    m_textTop.CStr();
    m_textBottom.CStr();
}

// Each early return sets m_invalid and leaves filterSection null; it is set in the last step.
// Name, size and texts are read before the first return, so an invalid filter has them too.
void Filter::ReadBase(const char* name, CCfgTree* section, CCfgTree** filterSection) {
    m_name.SetCStr(name);
    m_filterPath.SetCStr("REPORTS/");
    m_filterPath.AppendCString(name);
    m_filterPath.AppendCString("/FILTER");

    m_chart = IndexOfNameNoCase(section->GetString("CHART", ""), kCharts);
    if (m_chart == kPie || m_chart == kBar) {
        m_shape = IndexOfNameNoCase(section->GetString("SHAPE", ""), m_chart == kPie ? kPieShapes : kBarShapes);
        if (m_shape < 0) m_chart = -1;
    }
    m_width = ClampPixels(section, "WIDTH");
    m_height = ClampPixels(section, "HEIGHT");
    SetText(m_title, section->GetString("TITLE", ""));
    SetText(m_textTop, section->GetString("TEXT_TOP", ""));
    SetText(m_textBottom, section->GetString("TEXT_BOTTOM", ""));

    CCfgTree* filter = m_chart < 0 ? nullptr : section->GetSubTree("FILTER");
    if (filter == nullptr) {
        m_invalid = true;
        return;
    }
    FString_G unit, count;
    if (TwoTokens(filter->GetString("TIME", ""), unit, count) >= 2) {
        m_timeUnit = IndexOfNameNoCase(unit.CStr(), kTimeUnits);
        const long n = strtol(count.CStr(), nullptr, 10);
        // Counts the periods before the current one: 30 is stored as 29. A count without digits
        // reads as 0 and is raised to 1, so it stores 0; 500 is cut to 100 and stores 99.
        m_periodsBack = static_cast<i16>((n < 1 ? 1 : n > 100 ? 100 : n) - 1);
    }
    if (m_timeUnit < 0) {
        m_invalid = true;
        return;
    }
    m_endDate.SetCStr(filter->GetString("ENDDATE", ""));
    // GetTimeRange reads it as text before the constructor terminates the
    // other members.
    m_endDate.CStr();
    // A trial run that only checks the date and unit; the results are dropped, since WriteData
    // calculates them again.
    i64 start = 0, end = 0;
    if (!GetTimeRange(start, end)) {
        m_invalid = true;
        return;
    }
    m_hourly = filter->GetBool("HOURLY", false);
    const char* size = filter->GetString("SIZE", "");
    if (size[0] != 0) {
        m_sizeUnit = IndexOfNameNoCase(size, kSizeUnits);
        if (m_sizeUnit < 0) {
            m_invalid = true;
            return;
        }
    }
    *filterSection = filter;
}

// Reads a comma-separated list into one kind and the OR of its bits. The first token that matches
// fixes the kind, and later ones are tried only against rows of that kind, so a list mixing two
// kinds fails. The result is false for an unknown token and for a list without tokens; flags may
// then hold the bits found so far.
bool Filter::ParseFlags(const char* text, const FlagTrial* trials, int count, int& kind, u32& flags) {
    kind = -1;
    flags = 0;
    bool any = false;
    const char* p = text != nullptr ? text : "";
    FString_G token;
    while (*p != 0) {
        const char* comma = strchr(p, ',');
        const char* stop = comma != nullptr ? comma : p + strlen(p);
        const char* a = p;
        const char* b = stop;
        while (a < b && (*a == ' ' || *a == '\t')) ++a;
        while (b > a && (b[-1] == ' ' || b[-1] == '\t')) --b;
        // Moved on before the empty check, so that an empty part, as in a,,b or after a last
        // comma, is skipped and the loop still ends.
        p = comma != nullptr ? comma + 1 : stop;
        if (a == b) continue;
        token.Assign(a, static_cast<u32>(b - a));
        bool matched = false;
        for (int t = 0; t < count && !matched; ++t) {
            if (kind != -1 && kind != trials[t].kind) continue;
            if (trials[t].keywords == nullptr) {
                static const char* const kAll[] = {"ALL", nullptr};
                matched = IndexOfNameNoCase(token.CStr(), kAll) == 0;
            } else {
                const int i = IndexOfKeywordPrefix(token.CStr(), trials[t].keywords);
                if (i >= 0) {
                    flags |= trials[t].bits[i];
                    matched = true;
                }
            }
            if (matched) kind = trials[t].kind;
        }
        if (!matched) return false;
        any = true;
    }
    return any;
}

void Filter::AppendFlagLabels(FString& out, u32 flags, const u32* bits, const char* const* aliases, int count) {
    bool first = true;
    for (int i = 0; i < count; ++i) {
        if ((flags & bits[i]) == 0) continue;
        if (!first) out.AppendCString(", ");
        out.AppendCString(LookupReportLabel(aliases[i]));
        first = false;
    }
}

// With an end date of 31 March and a time of three months, end is the last second of that day and
// m_periodsBack is 2: start is cut to 1 March and moved two months back, to 1 January.
bool Filter::GetTimeRange(i64& start, i64& end) const {
    if (m_endDate.Length() != 0) {
        const i64 date = ReportTime::ParseLocalDateTime(SnapshotName(m_endDate));
        if (date == 0) return false;
        // The whole day: one local day on, less a second (23 or 25 hours
        // on the days the clock moves).
        end = date;
        ReportTime::AddTimeUnits(end, kDay, 1);
        end -= 1;
    } else {
        end = Now();
    }
    start = end;
    ReportTime::TruncateToTimeUnit(start, m_timeUnit);
    ReportTime::AddTimeUnits(start, m_timeUnit, -m_periodsBack);
    return start >= 0;
}

const char* Filter::UnitText() const {
    // The cases must stay in step with those of Divisor, or values would be divided by one unit
    // and labelled with another.
    switch (m_sizeUnit) {
    case 0: return "kb";
    case 1: return "mb";
    case 2: return "gb";
    default: return "count";
    }
}

const char* Filter::Divisor() const {
    switch (m_sizeUnit) {
    case 0: return "/1024";
    case 1: return "/1048576";
    case 2: return "/1073741824";
    default: return "";
    }
}

bool Filter::AddShape(ReportQuery& query) const {
    if (m_chart == kPie) {
        // WriteData reads values from column 1 on, so column 0 must be filled even when it has no
        // meaning.
        query.AddFirstColumn("1 AS dummy");
        return true;
    }
    // WriteData moves through the slots forwards only and needs the rows sorted.
    query.AddOrderBy("timestamp ASC");
    if (m_hourly) {
        // Local seconds since midnight, cut to the hour: 14:35 on any day of the range gives 14 *
        // 3600 = 50400, so the range folds into at most 24 rows.
        query.AddFirstColumn("((strftime('%s',timestamp,'unixepoch','localtime')/3600)%24)*3600 AS timestamp");
        query.AddGroupBy("(strftime('%s',timestamp,'unixepoch','localtime')/3600)%24");
        return false;
    }
    query.AddFirstColumn("timestamp AS timestamp");
    switch (m_timeUnit) {
    case kDay: query.AddGroupBy("strftime('%s',timestamp,'unixepoch','localtime')/(24*3600)"); break;
    // A week runs from Monday: grouped by its Monday's date, so a week that
    // spans New Year stays one group.
    case kWeek:
        // A Wednesday moves on to Sunday and six days back to Monday; a Sunday stays put and lands
        // on the Monday before it.
        query.AddGroupBy("strftime('%Y-%m-%d', timestamp, 'unixepoch', 'localtime', 'weekday 0', '-6 days')");
        break;
    case kMonth: query.AddGroupBy("strftime('%Y-%m', timestamp, 'unixepoch', 'localtime')"); break;
    // Months 01-03 are the first quarter.
    case kQuarter:
        query.AddGroupBy("(strftime('%Y', timestamp, 'unixepoch', 'localtime')) ||'-' || "
                         "((strftime('%m',timestamp,'unixepoch','localtime')-1)/3)");
        break;
    case kYear: query.AddGroupBy("strftime('%Y', timestamp, 'unixepoch', 'localtime')"); break;
    default: query.AddGroupBy("strftime('%s',timestamp,'unixepoch','localtime')/3600"); break;
    }
    return false;
}

void Filter::OverviewText(FString& html) const {
    const int count = m_periodsBack + 1;
    FString_G text;
    if (count > 1)
        text.Format("last %d ", count);
    else
        text.SetCStr("last ");
    // The unit as a word of the sentence: "last 30 days".
    for (const char* unit = TimeUnitName(m_timeUnit); *unit != 0; ++unit)
        text.AppendChar(static_cast<u8>(*unit >= 'A' && *unit <= 'Z' ? *unit + ('a' - 'A') : *unit));
    if (count > 1) text.AppendCString("s");
    if (m_hourly) text.AppendCString(" - grouped hourly");
    if (m_endDate.Length() != 0) {
        FString_G date(m_endDate);
        ReportLines::EscapeHtml(date);
        text.AppendCString(" - until ");
        text.Append(date.Data(), date.Length());
    }
    // 15 is the length of the placeholder, here and below, and must change with it.
    html.ReplaceNoCase("%overview_time%", 15, text.Data(), text.Length());
    const char* size = LookupReportLabel(UnitText());
    html.ReplaceNoCase("%overview_size%", 15, size, static_cast<u32>(strlen(size)));
}

// Prints one of three forms: a summary turns the columns of its single row into lines, a labelled
// table writes a line a row, and a time series writes a line a slot. Lines go out as rows arrive,
// so the stream may already hold some when the result is false.
bool Filter::WriteData(CMyStream* stream, sqlite3* db, FString& error) const {
    i64 start = 0, end = 0;
    if (!GetTimeRange(start, end)) {
        error.SetCStr("Getting start and end timestamp");
        return false;
    }
    FString_G sql;
    if (!BuildQuery(sql, start, end)) {
        error.SetCStr("Generating database query");
        return false;
    }
    sqlite3_stmt* statement = nullptr;
    if (db == nullptr || sqlite3_prepare_v2(db, sql.CStr(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        error.SetCStr("Preparing database query");
        return false;
    }
    const bool labelled = BindParameters(statement);
    const int unit = m_hourly ? -1 : m_timeUnit;
    i64 slot = m_hourly ? 0 : start;
    // Grouped hourly, slots are seconds of the day from 0 to 86400, matching the timestamp column
    // made by AddShape; otherwise they are points in time.
    const i64 rangeEnd = m_hourly ? 86400 : end;
    auto next = [&](i64 s) { return m_hourly ? s + 3600 : ReportTime::NextSlotStart(s, unit); };
    auto label = [&](i64 s, FString& out) {
        if (m_hourly)
            ReportTime::FormatHourOfDayLabel(s, out);
        else
            ReportTime::FormatSlotLabel(s, unit, out);
    };
    const bool tableForm = labelled || m_chart != kPie;
    const char* unitText = UnitText();

    FString_G line, slotLabel;
    bool anyRow = false, allZero = true, failed = false, ok = true;
    int columns = 0;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (!anyRow) {
            columns = sqlite3_column_count(statement);
            if (columns < 2) break;
            line.SetCStr("");
            if (tableForm) {
                line.AppendFormat("%s=", sqlite3_column_name(statement, 0));
                for (int i = 1; i < columns; ++i) line.AppendFormat("%s|", sqlite3_column_name(statement, i));
                line.AppendFormat("[%s]\n", unitText);
            } else {
                line.AppendFormat("%s_flag=total [%s]\n", KindText(), unitText);
            }
            Write(stream, line);
        } else if (!tableForm) {
            // A summary has one row.
            failed = true;
            for (int i = 1; i < columns; ++i)
                if (sqlite3_column_int64(statement, i) != 0) allZero = false;
            break;
        }
        anyRow = true;
        if (!tableForm) {
            for (int i = 1; i < columns; ++i) {
                line.Format("%s=%s\n", sqlite3_column_name(statement, i), ColumnText(statement, i));
                Write(stream, line);
                if (sqlite3_column_int64(statement, i) != 0) allZero = false;
            }
            continue;
        }
        allZero = false;
        line.SetCStr("");
        if (labelled) {
            // The label is data and may contain a separator, which unescaped would yield extra
            // parts when the line is split.
            ReportLines::AppendEscapedPart(line, ColumnText(statement, 0));
            line.AppendChar('=');
            for (int i = 1; i < columns; ++i) {
                if (i > 1) line.AppendChar('|');
                line.AppendCString(ColumnText(statement, i));
            }
            line.AppendChar('\n');
            Write(stream, line);
            continue;
        }
        const i64 t = sqlite3_column_int64(statement, 0);
        // Writes zero lines up to the slot that holds t, then the row itself. Hourly with a first
        // t of 7200, slots 0 and 3600 get zeros; at slot 7200 following is 10800, so the row is
        // written and slot moves to 10800 for the next row.
        while (slot < rangeEnd) {
            const i64 following = next(slot);
            label(slot, slotLabel);
            line.SetCStr("");
            line.Append(slotLabel.Data(), slotLabel.Length());
            line.AppendChar('=');
            if (t < following) {
                for (int i = 1; i < columns; ++i) {
                    if (i > 1) line.AppendChar('|');
                    line.AppendCString(ColumnText(statement, i));
                }
            } else {
                line.AppendChar('0');
                for (int i = 2; i < columns; ++i) line.AppendCString("|0");
            }
            line.AppendChar('\n');
            Write(stream, line);
            slot = following;
            if (t < following) break;
        }
    }
    // After a break rc is still SQLITE_ROW and the flags tell the cause; any other end but
    // SQLITE_DONE is a failed step.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) failed = true;
    const bool noRow = !anyRow || columns < 2;
    if (failed || noRow || (!tableForm && allZero)) {
        ok = false;
        if (noRow || allZero)
            error.Format("Executing database query (no data : %d , %d) ", !noRow && allZero ? 1 : 0, noRow ? 1 : 0);
        else
            error.SetCStr("Executing database query (error)");
    } else if (tableForm && !labelled) {
        // Fills the slots after the last row: hourly with the last row at hour 20, hours 21 to 23
        // get zero lines.
        while (slot < rangeEnd) {
            const i64 following = next(slot);
            label(slot, slotLabel);
            line.SetCStr("");
            line.Append(slotLabel.Data(), slotLabel.Length());
            line.AppendCString("=0");
            for (int i = 2; i < columns; ++i) line.AppendCString("|0");
            line.AppendChar('\n');
            Write(stream, line);
            slot = following;
        }
    }
    sqlite3_finalize(statement);
    return ok;
}

// Takes ownership in either case: when the list cannot grow, the filter is deleted and the caller
// must not use it again.
bool FilterList::Add(Filter* filter) {
    if (m_count == m_capacity) {
        const u32 capacity = m_capacity + kStep;
        // Kept in a separate pointer because a failed realloc returns null and leaves the old
        // block in place.
        Filter** items = static_cast<Filter**>(realloc(m_items, capacity * sizeof(Filter*)));
        if (items == nullptr) {
            delete filter;
            return false;
        }
        m_items = items;
        m_capacity = capacity;
    }
    m_items[m_count++] = filter;
    return true;
}

// Deletes the filters as well. The list can be filled again afterwards, as realloc on a null
// pointer allocates.
void FilterList::Reset() {
    for (u32 i = 0; i < m_count; ++i) delete m_items[i];
    free(m_items);
    m_items = nullptr;
    m_count = m_capacity = 0;
}

} // namespace Report
