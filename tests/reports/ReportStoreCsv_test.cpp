// CSV export and import of the report store: a store exported and imported
// into a second store gives the same rows; the field rules (separators,
// quotes, line breaks, formula characters) survive the trip and python's csv
// module reads the text; the header picks the importer; bad lines are
// reported and skipped while the others are stored.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ReportsTestSupport.h"
#include "reports/CsvText.h"
#include "reports/ReportStore.h"
#include "reports/ReportStoreCsv.h"
#include "service/config/GlobalSettings.h"
#include "support/CommandOutput.h"

namespace {

using reportstest::Sqlite;

// A stream on a std::string: writes append, reads take from the front.
class StringStream : public CMyStream {
public:
    StringStream() : CMyStream(0, 0, 0) {}
    explicit StringStream(std::string text) : CMyStream(0, 0, 0), data(std::move(text)) {}
    u32 RawRead(void* dst, u32 count) override {
        const size_t n = std::min<size_t>(count, data.size() - position);
        memcpy(dst, data.data() + position, n);
        position += n;
        return static_cast<u32>(n);
    }
    u32 RawWrite(const void* src, u32 count) override {
        data.append(static_cast<const char*>(src), count);
        return count;
    }
    bool RawSetEnd() override { return true; }
    bool RawSeek(i64, u64*, u32) override { return false; }
    bool IsOpen() override { return true; }

    std::string data;
    size_t position = 0;
};

// Texts that the field rules must carry through unchanged.
const char* const kAwkwardNames[] = {
    "plain",     "semi;colon", "say \"hi\"", "two\r\nlines", "=HYPERLINK(\"http://x.test\")",
    "+1",        "-2",         "@SUM(A1)",   "'apostrophe",  "''",
    "tab\there",
};

// Fixture that gives each test its own installation directory, reports switched on and an empty
// configuration. The report settings are process globals, so their old values are kept here and
// put back for the tests that follow.
class ReportCsvTest : public reportstest::InstallDirTest {
protected:
    void SetUp() override {
        InstallDirTest::SetUp();
        savedEnabled = g_globalSettings.reportsEnabled;
        savedMaxSize = g_globalSettings.reportsMaxSize;
        g_globalSettings.reportsEnabled = 1;
        // 64 MiB, that is 67108864 bytes. A store that reaches its limit deletes old rows, and
        // these tests compare whole tables, so the limit has to stay far above what they write.
        g_globalSettings.reportsMaxSize = 64ll << 20;
        InstallConfig("");
    }
    void TearDown() override {
        g_globalSettings.reportsEnabled = savedEnabled;
        g_globalSettings.reportsMaxSize = savedMaxSize;
        InstallDirTest::TearDown();
    }

    std::string Db() const { return dir + "/store/reportstore.sqlite3"; }

    // Waits until the writer has opened the database (or 20 s passed).
    static bool WaitReadable(ReportStore& store) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!store.IsReadable()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    static bool WaitStored(ReportStore& store, u64 count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (store.StoredEvents() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    static std::string Export(ReportStore& store, ReportCsv::Table table, u32 start = 0,
                              u32 end = 0) {
        StringStream out;
        // A bound of 0 leaves that side of the window open, so the defaults export the whole
        // table. A failed export is recorded as a test failure, but the text written so far is
        // still returned.
        EXPECT_EQ(ReportCsv::Export(store, table, start, end, &out), ReportCsv::kOk);
        return out.data;
    }

    // Feeds text in pieces of step bytes through the import stream.
    static ReportCsv::Status Import(ReportStore& store, const std::string& text,
                                    std::string* errors = nullptr, size_t step = 4096) {
        ReportCsv::Import import(store);
        {
            ReportCsv::ImportStream stream(import);
            // The last piece may be shorter: 16 bytes with a step of 7 go in as 7, 7 and 2. Empty
            // text writes nothing at all.
            for (size_t i = 0; i < text.size(); i += step) {
                const u32 n = static_cast<u32>(std::min(step, text.size() - i));
                // A short count means that the import refused the text, for example because of its
                // header. Feeding stops there and the reason comes from Finish.
                if (stream.Write(text.data() + i, n) != n) break;
            }
        }
        const ReportCsv::Status status = import.Finish();
        if (errors != nullptr)
            *errors = std::string(reinterpret_cast<const char*>(import.Errors().Data()),
                                  import.Errors().Length());
        return status;
    }

    // Every row with its texts, in a fixed order, as the sqlite3 tool
    // prints them.
    static std::string HttpRows(const std::string& db) {
        // Ids are replaced by their texts because two stores may number the same text differently.
        // The joins are inner joins: an event without a name still shows up because id 0 has a row
        // with the value '?'. The first seven columns are the row's key, so sorting by them leaves
        // no ties and two outputs can be compared as plain text.
        return Sqlite(
            db,
            "select H.timestamp, P.value, SourceIP, D.value, T.value, DestinationIP, S.value, num, "
            "size "
            "from HTTP H join PermissionSet P on P.id=H.PermissionSet join DestinationDomain D on "
            "D.id=H.DestinationDomain join DestinationTLD T on T.id=H.DestinationTLD join "
            "enum_HTTPState S on S.id=H.HTTPState order by 1,2,3,4,5,6,7");
    }
    static std::string SmtpRows(const std::string& db) {
        return Sqlite(db,
                      "select S.timestamp, M.value, AttachmentsBlocked, Infected, R.value, "
                      "D.value, Blocked, num, "
                      "size from SMTP S join Mailbox M on M.id=S.Mailbox join enum_SMTPRating R on "
                      "R.id=S.SMTPRating join enum_SMTPDirection D on D.id=S.SMTPDirection order "
                      "by 1,2,3,4,5,6,7");
    }
    static std::string Sums(const std::string& db, const char* table) {
        // Counts without joins, so it also covers rows that the joined queries would lose if an id
        // had no text. The sum of no rows is NULL, so an empty table prints as "0||".
        return Sqlite(db, std::string("select count(*), sum(num), sum(size) from ") + table);
    }

    i32 savedEnabled = 0;
    i64 savedMaxSize = 0;
};

// 1700000000 % 3600 is 800, so this is 1699999200, the start of an hour. The store cuts times to
// the hour, and offsets below 3600 therefore stay in the same hour.
constexpr i64 kHour = 1700000000 - 1700000000 % 3600;

// Stops the writer however the test ends, before the store goes away.
struct StopWriter {
    // Declare the guard after the store: locals are destroyed in reverse order, so Shutdown runs
    // while the store still exists, also when a failed ASSERT leaves the test early. Tests that
    // call Shutdown themselves get a second call here.
    ReportStore& store;
    ~StopWriter() { store.Shutdown(); }
};

TEST_F(ReportCsvTest, ExportImportIntoASecondStoreGivesTheSameRows) {
    std::string http, smtp;
    {
        ReportStore store;
        ASSERT_TRUE(store.StartThread());
        StopWriter stop{store};
        u64 posted = 0;
        // Several hours, addresses with high octets (negative as stored),
        // every awkward name as permission set and mailbox, repeated events
        // so that rows carry num > 1.
        for (int hour = 0; hour < 3; ++hour)
            for (const char* name : kAwkwardNames)
                for (int repeat = 0; repeat < 3; ++repeat) {
                    // For one name and hour, repeats 0 and 1 share the state OK and fold into one
                    // row with num 2 and size 100 + 101 = 201. Repeat 2 has another state and gets
                    // a row of its own with size 102.
                    store.PostHttp(kHour + hour * 3600 + repeat,
                                   ReportStoreBase::StoreAddress(0xC0A80001 + hour),
                                   ReportStoreBase::StoreAddress(0xFE000001), 100 + repeat, name,
                                   hour == 0 ? "www.example.co.uk" : "localhost",
                                   repeat == 2 ? "BLOCKED_URL" : "OK");
                    store.PostSmtp(kHour + hour * 3600 + repeat, 1000 * (repeat + 1), repeat == 1,
                                   repeat == 2, repeat != 0, name, "SPAM", "INBOUND");
                    posted += 2;
                }
        // No permission set and no host (both id 0).
        store.PostHttp(kHour, 0, 0, 5, nullptr, nullptr, "OK");
        posted += 1;
        // 3 hours, 11 names and 3 repeats give 99 events of each kind, so with the extra one 199
        // are waited for. The export reads the database, and events still in the ring would be
        // missing from it.
        ASSERT_TRUE(WaitStored(store, posted));
        http = Export(store, ReportCsv::Table::Http);
        smtp = Export(store, ReportCsv::Table::Smtp);
        store.Shutdown();
    }
    ASSERT_EQ(http.compare(
                  0, 85,
                  "timestamp;PermissionSet;SourceIP;DestinationDomain;DestinationIP;size;HTTPstate;"
                  "num\r\n"),
              0)
        << http;
    EXPECT_NE(http.find(";192.168.0.1;example.co.uk;254.0.0.1;"), std::string::npos) << http;
    EXPECT_NE(http.find("\"say \"\"hi\"\"\""), std::string::npos);
    // Both rules apply to one field: the apostrophe goes in front of the equals sign, and the
    // field is quoted with its inner quotes doubled.
    EXPECT_NE(http.find(";\"'=HYPERLINK(\"\"http://x.test\"\")\";"), std::string::npos);

    // The database path is fixed, so the first store is moved aside after its shutdown and the
    // second one starts in an empty directory.
    std::filesystem::rename(dir + "/store", dir + "/first");
    std::filesystem::create_directories(dir + "/store");
    {
        ReportStore second;
        ASSERT_TRUE(second.StartThread());
        StopWriter stop{second};
        // An import writes to the database directly, so the writer must have opened it first.
        // Posted events could wait in the ring instead.
        ASSERT_TRUE(WaitReadable(second));
        // Small pieces: records, quoted line breaks and CR LF cut anywhere.
        EXPECT_EQ(Import(second, http, nullptr, 7), ReportCsv::kOk);
        EXPECT_EQ(Import(second, smtp, nullptr, 3), ReportCsv::kOk);
        // Straight into the aggregates, not through the event ring.
        EXPECT_EQ(second.StoredEvents(), 0u);
        second.Shutdown();
    }
    const std::string first = dir + "/first/reportstore.sqlite3";
    EXPECT_EQ(Sums(Db(), "HTTP"), Sums(first, "HTTP"));
    EXPECT_EQ(Sums(Db(), "SMTP"), Sums(first, "SMTP"));
    EXPECT_EQ(HttpRows(Db()), HttpRows(first));
    EXPECT_EQ(SmtpRows(Db()), SmtpRows(first));
    // Guards the comparisons above, which two empty tables would pass as well.
    EXPECT_NE(Sums(first, "HTTP"), "0||\n");
}

// python's csv module reads the export as a spreadsheet would: the right
// number of columns everywhere, no field that starts a formula, and the
// names back after the one apostrophe is taken off.
TEST_F(ReportCsvTest, PythonCsvReadsTheExport) {
    ReportStore store;
    ASSERT_TRUE(store.StartThread());
    StopWriter stop{store};
    u64 posted = 0;
    for (const char* name : kAwkwardNames) {
        store.PostHttp(kHour, 1, 2, 10, name, "x.example.test", "OK");
        store.PostSmtp(kHour, 10, false, false, false, name, "HAM", "OUTBOUND");
        posted += 2;
    }
    ASSERT_TRUE(WaitStored(store, posted));
    const std::string http = Export(store, ReportCsv::Table::Http);
    const std::string smtp = Export(store, ReportCsv::Table::Smtp);
    store.Shutdown();
    reportstest::WriteFile(dir + "/http.csv", http);
    reportstest::WriteFile(dir + "/smtp.csv", smtp);
    std::string names;
    // A control character ends each name, since the names themselves hold semicolons, tabs and
    // line breaks. The last one leaves an empty piece after the split, which [:-1] in the script
    // removes.
    for (const char* name : kAwkwardNames)
        names += std::string(name) + '\x1f';
    reportstest::WriteFile(dir + "/names", names);

    // Opening with newline='' keeps the CR LF inside quoted fields as written. HTTP rows have 8
    // columns and SMTP rows 9, and the name is column 1 in both. Taking off one apostrophe is
    // right for each name: =HYPERLINK came out with one in front, and 'apostrophe with a second
    // one, so its own is left. The header row is checked for its width but not taken as a name.
    const std::string script =
        "import csv,sys\n"
        "want=set(open(sys.argv[3],newline='').read().split('\\x1f')[:-1])\n"
        "for path,width,col in ((sys.argv[1],8,1),(sys.argv[2],9,1)):\n"
        "  rows=list(csv.reader(open(path,newline=''),delimiter=';'))\n"
        "  assert all(len(r)==width for r in rows),(path,rows)\n"
        "  for r in rows:\n"
        "    for f in r: assert not f or f[0] not in '=+-@',(path,f)\n"
        "  got=set(r[col][1:] if r[col][:1]==\"'\" else r[col] for r in rows[1:])\n"
        "  assert got==want,(path,got^want)\n"
        "print('ok')\n";
    reportstest::WriteFile(dir + "/check.py", script);
    std::string output;
    EXPECT_EQ(RunCommandOutput("python3 '" + dir + "/check.py' '" + dir + "/http.csv' '" + dir +
                                   "/smtp.csv' '" + dir + "/names' 2>&1",
                               &output),
              0)
        << output;
    EXPECT_EQ(output, "ok\n");
}

TEST_F(ReportCsvTest, FieldRulesQuoteNeutraliseAndSplitBack) {
    struct Case {
        const char* text;
        const char* field; // as exported
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a;b", "\"a;b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"one\r\ntwo", "\"one\r\ntwo\""},
        {"=1+2", "'=1+2"},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@A1", "'@A1"},
        {"'x", "''x"},
        {"=a;b", "\"'=a;b\""},
        {"mid=dle", "mid=dle"},
    };
    FString_G line;
    std::string expected;
    for (const Case& c : cases) {
        FString_G one;
        CsvText::AppendField(one, c.text);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(one.Data()), one.Length()), c.field)
            << c.text;
        // The first case is the empty text, so line is still empty when the second field is added.
        // The pointer comparison sets the separator there all the same; going by the length alone,
        // the line would lose its empty first field and split into 11 fields instead of 12.
        if (line.Length() != 0 || &c != cases) line.AppendChar(';');
        CsvText::AppendField(line, c.text);
    }
    // The whole line splits back into the texts.
    CsvText::Record record;
    FString_G error;
    ASSERT_TRUE(record.Split(reinterpret_cast<const char*>(line.Data()), line.Length(), error))
        << error.CStr();
    ASSERT_EQ(record.Count(), sizeof cases / sizeof cases[0]);
    // Splitting removes the guarding apostrophes as well as the quotes, so the fields equal the
    // original texts and not the exported forms.
    for (u32 i = 0; i < record.Count(); ++i)
        EXPECT_STREQ(record.Field(i), cases[i].text) << i;

    // A foreign apostrophe that guards nothing stays.
    ASSERT_TRUE(record.Split("'abc;'", 6, error));
    EXPECT_STREQ(record.Field(0), "'abc");
    EXPECT_STREQ(record.Field(1), "'");

    // A quote left open, text after a closing quote, and a doubled quote that reads as a quote
    // character, so that its field is still open at the end.
    const char* const bad[] = {"\"open;end", "\"closed\"x;y", "a;\"b\"\"", ""};
    for (const char* text : bad) {
        const bool ok = record.Split(text, static_cast<u32>(strlen(text)), error);
        if (text[0] == 0) {
            EXPECT_TRUE(ok); // an empty line is one empty field
            EXPECT_EQ(record.Count(), 1u);
        } else {
            EXPECT_FALSE(ok) << text;
        }
    }
}

// One import with good lines among bad ones: each bad line is reported
// with its number, nothing of it is stored, and the lines around it are.
TEST_F(ReportCsvTest, BadLinesAreReportedAndSkipped) {
    ReportStore store;
    ASSERT_TRUE(store.StartThread());
    StopWriter stop{store};
    ASSERT_TRUE(WaitReadable(store));
    struct Line {
        const char* text;
        const char* error; // null: stored
    };
    const Line lines[] = {
        {"2011-03-01 10:15:00;staff;10.0.0.1;example.test;10.0.0.2;100;OK;2", nullptr},
        {"2011-03-01 10:15:00;staff;10.0.0.1;example.test;10.0.0.2;100;OK",
         "number of columns is not consistent"},
        {"2011-03-01 10:15:00;staff;10.0.0.1;example.test;10.0.0.2;100;OK;2;extra",
         "number of columns"},
        {"yesterday;staff;10.0.0.1;example.test;10.0.0.2;100;OK;2",
         "Malformed DateTime 'yesterday'"},
        {"2011-03-01 10:15:00;staff;10.0.0;example.test;10.0.0.2;100;OK;2",
         "Malformed address '10.0.0'"},
        {"2011-03-01 10:15:00;staff;10.0.0.1;example.test;10.0.0.256;100;OK;2",
         "Malformed address '10.0.0.256'"},
        {"2011-03-01 10:15:00;staff;10.0.0.1;example.test;10.0.0.2;100;OK;-3",
         "Malformed number '-3'"},
        {"2011-03-01 10:15:00;staff;10.0.0.1;example.test;10.0.0.2;1e3;OK;1",
         "Malformed number '1e3'"},
        {"", "number of columns"},
        {"2011-03-01 11:00:00;;;;;0;OK;0", nullptr}, // nothing to count: stores nothing
        {"2011-03-01 11:59:59;\"new\r\nline\";;;;7;OK;1000000", nullptr},
        {"2011-03-01 11:59:59;\"two\r\nlines\";;;;7;OK;x", "Malformed number 'x'"},
        // A quote never closed takes the rest of the text.
        {"2011-03-01 10:15:00;\"staff;10.0.0.1;example.test;10.0.0.2;100;OK;1",
         "quoted field not closed"},
    };
    std::string text =
        "timestamp;PermissionSet;SourceIP;DestinationDomain;DestinationIP;size;HTTPstate;num\r\n";
    for (const Line& l : lines)
        text += std::string(l.text) + "\r\n";
    std::string errors;
    // Without its final CR LF the text ends inside the last line's open quote. Left in, the line
    // break would become part of that field.
    text.erase(text.size() - 2);
    EXPECT_EQ(Import(store, text, &errors), ReportCsv::kBadRows);
    // Lines are counted as in the text: a quoted line break starts a line.
    size_t number = 2;
    for (size_t i = 0; i < sizeof lines / sizeof lines[0]; ++i) {
        const size_t breaks =
            std::count(lines[i].text, lines[i].text + strlen(lines[i].text), '\n');
        const std::string prefix = breaks == 0 ? "line " + std::to_string(number) + ": "
                                               : "lines " + std::to_string(number) + "-" +
                                                     std::to_string(number + breaks) + ": ";
        number += breaks + 1;
        const size_t at = errors.find(prefix);
        if (lines[i].error == nullptr) {
            EXPECT_EQ(at, std::string::npos) << errors;
        } else {
            ASSERT_NE(at, std::string::npos) << lines[i].text << "\n" << errors;
            EXPECT_NE(errors.find(lines[i].error, at), std::string::npos) << errors;
        }
    }
    store.Shutdown();
    // Addresses in the store's form (first octet lowest); a million
    // requests are one row.
    EXPECT_EQ(
        Sqlite(Db(),
               "select strftime('%H:%M',H.timestamp,'unixepoch','localtime'), P.value, SourceIP, "
               "DestinationIP, num, size from HTTP H join PermissionSet P on P.id=H.PermissionSet "
               "order by H.timestamp"),
        "10:00|staff|16777226|33554442|2|100\n11:00|new\r\nline|0|0|1000000|7\n");
}

// Imports several layouts into one store. The column names decide between HTTP and SMTP and
// whether num is present, and the rows expected at the end also show that the refused headers
// stored nothing.
TEST_F(ReportCsvTest, HeaderChoosesTheImporter) {
    ReportStore store;
    ASSERT_TRUE(store.StartThread());
    StopWriter stop{store};
    ASSERT_TRUE(WaitReadable(store));
    // A request log: no num, columns in another order, case ignored, an
    // extra column, dates DD.MM.YYYY. One request a line.
    EXPECT_EQ(Import(store, "HTTPSTATE;size;Extra;destinationip;DestinationDomain;SourceIP;"
                            "PermissionSet;Timestamp\n"
                            "OK;10;x;;log.test;1.2.3.4;;01.03.2011 10:30:00\n"
                            "OK;20;y;;log.test;1.2.3.4;;01.03.2011\n"),
              ReportCsv::kOk);
    // SMTP without num: the three values count events. Two events in the
    // hour 10:00, the size with the first.
    EXPECT_EQ(Import(store, "timestamp;Mailbox;AttachmentsBlocked;Infected;SMTPRating;"
                            "SMTPDirection;Blocked;size\r\n"
                            "2011-03-01 10:15:00;box@example.test;2;0;SPAM;INBOUND;1;1000\r\n"
                            "2011-03-01 11:15:00;box@example.test;0;0;HAM;INBOUND;0;0\r\n"
                            "2011-03-01 12:15:00;box@example.test;0;0;HAM;INBOUND;0;5"),
              ReportCsv::kOk);
    // With num the values are the row's flags.
    std::string errors;
    // num 4 makes one row stand for four events, so Infected and Blocked can only be 0 or 1 here.
    // The line with 2 is refused while the one before it is stored.
    EXPECT_EQ(Import(store,
                     "timestamp;Mailbox;AttachmentsBlocked;Infected;SMTPRating;SMTPDirection;"
                     "Blocked;size;num\r\n"
                     "2011-03-01 13:00:00;box@example.test;0;1;HAM;OUTBOUND;1;300;4\r\n"
                     "2011-03-01 13:00:00;box@example.test;2;1;HAM;OUTBOUND;1;300;4\r\n",
                     &errors),
              ReportCsv::kBadRows);
    EXPECT_NE(errors.find("line 3: Malformed flag '2'"), std::string::npos) << errors;

    struct Refused {
        const char* header;
        const char* error; // expected in the errors, or null
    };
    const Refused refused[] = {
        {"timestamp;PermissionSet;SourceIP;DestinationDomain;DestinationIP;size;HTTPstate;num;"
         "TIMESTAMP",
         "Malformed CSV, duplicate column-name 'timestamp'"},
        {"timestamp;PermissionSet;SourceIP;DestinationDomain;DestinationIP;size", nullptr},
        {"a;b;c", nullptr},
        {"", nullptr},
    };
    for (const Refused& r : refused) {
        ReportCsv::Import import(store);
        ReportCsv::ImportStream stream(import);
        const std::string text =
            std::string(r.header) + "\r\n2011-03-01;a;1.1.1.1;b;2.2.2.2;1;OK;1\r\n";
        // The refused header makes the stream refuse the write.
        EXPECT_EQ(stream.Write(text.data(), static_cast<u32>(text.size())), 0u) << r.header;
        EXPECT_EQ(import.Finish(), ReportCsv::kBadHeader) << r.header;
        if (r.error != nullptr) {
            EXPECT_NE(import.Errors().FindCStr(r.error), FString::kNotFound) << r.header;
        }
    }
    EXPECT_EQ(Import(store, ""), ReportCsv::kBadHeader);
    store.Shutdown();

    EXPECT_EQ(
        Sqlite(
            Db(),
            "select strftime('%d %H:%M',H.timestamp,'unixepoch','localtime'), SourceIP, num, size "
            "from HTTP H order by H.timestamp"),
        "01 00:00|67305985|1|20\n01 10:00|67305985|1|10\n");
    // The first SMTP line counts 2 blocked attachments and 1 blocked mail, so it becomes two
    // events: both with AttachmentsBlocked, one of them also with Blocked and the whole size of
    // 1000. The 11:15 line has neither counts nor size and leaves no row; the 12:15 line has 5
    // bytes, which is enough for one event. Sorting by column 4 downwards puts the blocked event
    // of hour 10 first.
    EXPECT_EQ(
        Sqlite(
            Db(),
            "select strftime('%H',S.timestamp,'unixepoch','localtime'), AttachmentsBlocked, "
            "Infected, "
            "Blocked, R.value, D.value, num, size from SMTP S join enum_SMTPRating R on "
            "R.id=SMTPRating join enum_SMTPDirection D on D.id=SMTPDirection order by 1, 4 desc"),
        "10|1|0|1|SPAM|INBOUND|1|1000\n"
        "10|1|0|0|SPAM|INBOUND|1|0\n"
        "12|0|0|0|HAM|INBOUND|1|5\n"
        "13|0|1|1|HAM|OUTBOUND|4|300\n");
}

TEST_F(ReportCsvTest, ExportWindowAndEmptyOrClosedStore) {
    ReportStore store;
    ASSERT_TRUE(store.StartThread());
    StopWriter stop{store};
    ASSERT_TRUE(WaitReadable(store));
    const std::string header =
        "timestamp;PermissionSet;SourceIP;DestinationDomain;DestinationIP;size;HTTPstate;num\r\n";
    EXPECT_EQ(Export(store, ReportCsv::Table::Http), header);
    EXPECT_EQ(Import(store, header + "2011-03-30 23:00:00;;;a.test;;1;OK;1\r\n"
                                     "2011-03-31 00:00:00;;;a.test;;2;OK;1\r\n"
                                     "2011-03-31 23:00:00;;;a.test;;4;OK;1\r\n"
                                     "2011-04-01 00:00:00;;;a.test;;8;OK;1\r\n"),
              ReportCsv::kOk);
    struct Window {
        const char* start;
        const char* end;
        std::vector<std::string> sizes;
    };
    // An end given as a date takes in that whole day, so 23:00 is inside and the next midnight is
    // not. A start with a time includes its own hour. An empty, null or unreadable text leaves
    // that side open.
    const Window windows[] = {
        {"2011-03-31", "2011-03-31", {"2", "4"}},
        {"", "31.03.2011", {"1", "2", "4"}},
        {"2011-03-31 23:00:00", "not a date", {"4", "8"}},
        {nullptr, nullptr, {"1", "2", "4", "8"}},
    };
    for (const Window& w : windows) {
        const std::string text =
            Export(store, ReportCsv::Table::Http, ReportCsv::ParseExportStart(w.start),
                   ReportCsv::ParseExportEnd(w.end));
        // The size is the sixth field of each data line.
        std::vector<std::string> sizes;
        // Skips the header line. Cutting at line breaks and semicolons works because these rows
        // hold no quoted field.
        size_t at = text.find("\r\n") + 2;
        while (at < text.size()) {
            const size_t eol = text.find("\r\n", at);
            std::string line = text.substr(at, eol - at);
            for (int i = 0; i < 5; ++i)
                line.erase(0, line.find(';') + 1);
            sizes.push_back(line.substr(0, line.find(';')));
            at = eol + 2;
        }
        std::sort(sizes.begin(), sizes.end());
        EXPECT_EQ(sizes, w.sizes) << (w.start ? w.start : "-") << " " << (w.end ? w.end : "-");
    }
    store.Shutdown();

    // Reports off: nothing to read from.
    g_globalSettings.reportsEnabled = 0;
    // Never started, so it has no database. Both directions report that, and the export writes not
    // even a header.
    ReportStore closed;
    StringStream out;
    EXPECT_EQ(ReportCsv::Export(closed, ReportCsv::Table::Smtp, 0, 0, &out),
              ReportCsv::kNoDatabase);
    EXPECT_EQ(out.data, "");
    EXPECT_EQ(Import(closed, header + "2011-03-30 23:00:00;;;a.test;;1;OK;1\r\n"),
              ReportCsv::kNoDatabase);
}

} // namespace
