#pragma once
// Report definitions: one section of "REPORTS" in the configuration (a
// report with its "FILTER" sub-section) read into a filter object, which
// builds the report's SELECT, runs it on the report store and writes the
// result as report data lines:
//
// - summary form (a pie without a top list): "<kind>_flag=total [<unit>]",
//   then one "name=value" line per result column after the first;
// - table form (every other report): "<col0>=<col1>|...|<colN>|[<unit>]",
//   then "<label>=<v1>|...|<vN>" per row or time slot.
//
// Every line ends with LF. Labels out of the database (domains, mailboxes,
// groups) have "\", "=", "|", CR and LF escaped with a backslash
// (ReportLines.h), so that such a text never splits a line wrongly.
//
// A filter reads the configuration snapshot given at construction and
// keeps what it read; it is used by one thread. Configuration mistakes never
// throw: they set the invalid flag.

#include <sqlite3.h>

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class CMyStream;
class ConfigSnapshot;
class CCfgTree;
class ReportQuery;

namespace Report {

class Filter {
public:
    // The filter of the report section "REPORTS/<name>" of snapshot (the
    // current snapshot when null): an HTTPFilter or SMTPFilter by its TYPE;
    // null when the section is missing or its type is neither. The object
    // may be invalid (IsInvalid); the caller owns it.
    static Filter* Create(const char* name, ConfigSnapshot* snapshot = nullptr);

    virtual ~Filter() = default;
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    // Fills sql with the SELECT of the range [start, end]; false when the
    // group lies outside its table.
    virtual bool BuildQuery(FString& sql, i64 start, i64 end) const = 0;
    // Replaces the overview placeholders of an HTML text (every occurrence,
    // without regard to case). Inserted texts are escaped for HTML.
    virtual void OverviewText(FString& html) const;
    // Binds the statement's parameters; true exactly when a top count was
    // bound (column 0 then holds labels rather than times).
    virtual bool BindParameters(sqlite3_stmt* statement) const = 0;

    // The report's time range; false when it cannot be computed (a
    // malformed end date, a start before the epoch).
    bool GetTimeRange(i64& start, i64& end) const;
    // "count", or "kb", "mb", "gb" when summing volumes.
    const char* UnitText() const;
    // Runs the query on db (a connection the caller owns) and writes the
    // data lines to stream. False with error set on failure.
    bool WriteData(CMyStream* stream, sqlite3* db, FString& error) const;

    bool IsInvalid() const { return m_invalid; }
    const char* Name() const { return SnapshotName(m_name); }
    const char* KindText() const { return m_kindText; }
    int Chart() const { return m_chart; }
    int Shape() const { return m_shape; }
    int TimeUnit() const { return m_timeUnit; }
    int PeriodsBack() const { return m_periodsBack; }
    bool Hourly() const { return m_hourly; }
    int SizeUnit() const { return m_sizeUnit; }
    u16 Width() const { return m_width; }
    u16 Height() const { return m_height; }
    const FString_G& Title() const { return m_title; }
    const FString_G& TextTop() const { return m_textTop; }
    const FString_G& TextBottom() const { return m_textBottom; }
    const FString_G& EndDate() const { return m_endDate; }
    virtual int GroupTop() const = 0;

    // One kind of FLAG keywords, tried in the order given: keywords (upper
    // case, prefix rule) with their bits, or null for the word "ALL"
    // (exact).
    struct FlagTrial {
        int kind;
        const char* const* keywords;
        const u32* bits;
    };
    // Injected clock of the tests: "now" of ranges without an end date; 0
    // goes back to the system clock.
    static void SetNowForTesting(i64 now);

protected:
    // Reads the report's base keys; sets the invalid flag on mistakes.
    // filterSection receives the "FILTER" section (null when invalid).
    Filter(const char* name, const char* kindText, CCfgTree* reportSection, CCfgTree** filterSection);

    void ReadBase(const char* name, CCfgTree* section, CCfgTree** filterSection);
    // "num" or "size", and "" or "/1024", "/1048576", "/1073741824".
    const char* SizeColumn() const { return m_sizeUnit < 0 ? "num" : "size"; }
    const char* Divisor() const;
    // Adds the time grouping of a chart other than a pie without a top
    // list, or the "1 AS dummy" column of a pie summary; true for the
    // dummy.
    bool AddShape(ReportQuery& query) const;

    // Reads the comma list text: every token must fit one trial of a single
    // kind. False for an empty list or a token that fits nowhere.
    static bool ParseFlags(const char* text, const FlagTrial* trials, int count, int& kind, u32& flags);
    // Appends the labels of the set flags joined by ", ".
    static void AppendFlagLabels(FString& out, u32 flags, const u32* bits, const char* const* aliases, int count);

    // The text of a member string; the constructors terminate every one.
    static const char* SnapshotName(const FString_G& s) {
        return s.Data() != nullptr ? reinterpret_cast<const char*>(s.Data()) : "";
    }

    FString_G m_name;
    FString_G m_filterPath;
    bool m_invalid = false;
    const char* m_kindText;  // "http" or "smtp"
    int m_timeUnit = -1;
    i16 m_periodsBack = 0;
    FString_G m_endDate;
    bool m_hourly = false;
    u16 m_width = 400;
    u16 m_height = 400;
    FString_G m_title;
    FString_G m_textTop;
    FString_G m_textBottom;
    int m_sizeUnit = -1;
    int m_chart = -1;
    int m_shape = -1;
};

class HTTPFilter : public Filter {
public:
    HTTPFilter(const char* name, CCfgTree* reportSection);
    bool BuildQuery(FString& sql, i64 start, i64 end) const override;
    void OverviewText(FString& html) const override;
    bool BindParameters(sqlite3_stmt* statement) const override;
    int GroupTop() const override { return m_groupTop; }
    int Group() const { return m_group; }
    int FlagKind() const { return m_flagKind; }
    u32 Flags() const { return m_flags; }
    u32 Address() const { return m_address; }

private:
    void ReadOwn(CCfgTree* section);

    int m_group = -1;
    FString_G m_groupParam;
    bool m_paramIsAddress = false;
    u32 m_address = 0;
    int m_groupTop = 0;
    int m_flagKind = -1;
    u32 m_flags = 0;
};

class SMTPFilter : public Filter {
public:
    SMTPFilter(const char* name, CCfgTree* reportSection);
    bool BuildQuery(FString& sql, i64 start, i64 end) const override;
    void OverviewText(FString& html) const override;
    bool BindParameters(sqlite3_stmt* statement) const override;
    int GroupTop() const override { return m_groupTop; }
    int Group() const { return m_group; }
    int FlagKind() const { return m_flagKind; }
    u32 Flags() const { return m_flags; }
    int Direction() const { return m_direction; }

private:
    void ReadOwn(CCfgTree* section);

    int m_group = -1;
    FString_G m_groupParam;
    int m_groupTop = 0;
    int m_flagKind = -1;
    u32 m_flags = 0;
    int m_direction = -1;
};

// The definitions of one report request; owns them.
class FilterList {
public:
    FilterList() = default;
    ~FilterList() { Reset(); }
    FilterList(const FilterList&) = delete;
    FilterList& operator=(const FilterList&) = delete;

    // Takes filter over; false (filter deleted) when the heap fails.
    bool Add(Filter* filter);
    // Deletes every filter.
    void Reset();
    u32 Count() const { return m_count; }
    Filter* At(u32 i) const { return m_items[i]; }

private:
    static constexpr u32 kStep = 16;
    Filter** m_items = nullptr;
    u32 m_count = 0;
    u32 m_capacity = 0;
};

} // namespace Report
