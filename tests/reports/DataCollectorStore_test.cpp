// The data-collector store: forms are stored as one session row and a row
// per field (checked with the sqlite3 tool), confirmations mark only their
// own session, and the CSV export lists sessions with the form's columns.

#include <cstring>
#include <string>

#include "ReportsTestSupport.h"
#include "core/containers/CMyHashTable.h"
#include "core/containers/CMyStringListT.h"
#include "reports/DataCollectorExport.h"
#include "reports/DataCollectorStore.h"

namespace {

using reportstest::Sqlite;

// A token made of one repeated byte, so a single number names it in a test: Token(0xA1) reads back
// from hex(token) as 48 digits A1A1..., which is 24 bytes.
struct Token {
    u8 bytes[DataCollectorStoreBase::kTokenSize];
    explicit Token(u8 fill) { memset(bytes, fill, sizeof bytes); }
};

class DataCollectorTest : public reportstest::InstallDirTest {
protected:
    void SetUp() override {
        InstallDirTest::SetUp();
        InstallConfig("");
    }
    // The sqlite3 tool opens this file directly, so the tests check what the store left on disk.
    std::string Db() const { return dir + "/store/datacollector.sqlite3"; }

    // Stores a session of form "guest" with the given fields.
    static bool Add(DataCollectorStore& store, const Token& token,
                    std::initializer_list<std::pair<const char*, const char*>> fields, const char* form = "guest") {
        // The session only points to this table, so the table has to live until AddSession
        // returns.
        CMyHashTable table;
        table.Init(16, 1, ~0ull, -1);
        for (const auto& [name, value] : fields) table.SetText(name, value);
        DataCollectorStoreBase::Session session{};
        memcpy(session.token, token.bytes, sizeof session.token);
        session.formName = form;
        session.clientAddress = 0xC0A80005;
        session.routerAddress = 0xC0A80001;
        session.fields = &table;
        return store.AddSession(session);
    }

    // NextLine returns the number of bytes it put into the buffer and 0 at the end, so an export
    // that cannot read the database gives an empty string. Times are in seconds since 1970; 0 for
    // both sets no limit.
    static std::string Export(DataCollectorStore& store, u32 start, u32 end, const char* form = "guest") {
        CMyStringListT fields;
        fields.AddTail("name");
        fields.AddTail("phone");
        DataCollectorStoreBase::CSVformat csv(store, form, fields, start, end);
        std::string out;
        char buffer[512];
        while (u32 n = csv.NextLine(buffer, sizeof buffer)) out.append(buffer, n);
        return out;
    }
};

TEST_F(DataCollectorTest, FormIsStoredAsSessionAndFieldRows) {
    DataCollectorStore store;
    ASSERT_TRUE(Add(store, Token(0xA1), {{"email", "anna@example.test"}, {"name", "Anna"}, {"phone", "123"}}));
    // The time comparison yields 1 when the stored timestamp is within ten minutes of the tool's
    // clock, so the exact second does not matter.
    EXPECT_EQ(Sqlite(Db(), "select hex(token), email, form_name, email_confirmed, srcip, routerip, "
                           "abs(timestamp - strftime('%s','now')) < 600 from T_DATACOLLECTOR_SESSION"),
              std::string(48, 'A').replace(1, 47, "1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1") +
                  "|anna@example.test|guest|0|3232235525|3232235521|1\n");
    EXPECT_EQ(Sqlite(Db(), "select item_key, item_value from T_DATACOLLECTOR_FORMDATA order by item_key"),
              "name|Anna\nphone|123\n");
    // The address is a column of the session row and is not repeated as a field row.
    EXPECT_EQ(Sqlite(Db(), "select count(*) from T_DATACOLLECTOR_FORMDATA where item_key='email'"), "0\n");
    EXPECT_NE(GlobalLog().find("DataCollectorStore initialized"), std::string::npos);
}

TEST_F(DataCollectorTest, ConfirmationMarksOnlyItsSession) {
    DataCollectorStore store;
    ASSERT_TRUE(Add(store, Token(1), {{"email", "a@example.test"}}));
    ASSERT_TRUE(Add(store, Token(2), {{"email", "b@example.test"}}));
    // An unknown token is no error: the call returns true although no row matches, so the result
    // does not tell whether a session was confirmed.
    ASSERT_TRUE(store.ConfirmEmail(Token(9).bytes));  // never stored: changes nothing
    EXPECT_EQ(Sqlite(Db(), "select email, email_confirmed from T_DATACOLLECTOR_SESSION order by email"),
              "a@example.test|0\nb@example.test|0\n");
    ASSERT_TRUE(store.ConfirmEmail(Token(2).bytes));
    EXPECT_EQ(Sqlite(Db(), "select email, email_confirmed from T_DATACOLLECTOR_SESSION order by email"),
              "a@example.test|0\nb@example.test|1\n");
}

TEST_F(DataCollectorTest, ExportListsSessionsWithTheFormsColumns) {
    DataCollectorStore store;
    // "NAME" has to land in the column "name", so case does not count in field names. "extra" is
    // not among the requested columns and stays out of the export.
    ASSERT_TRUE(Add(store, Token(1), {{"email", "a@example.test"}, {"NAME", "Anna"}, {"phone", "1"}, {"extra", "x"}}));
    ASSERT_TRUE(Add(store, Token(2), {{"email", "b@example.test"}}));
    ASSERT_TRUE(Add(store, Token(3), {{"email", "c@example.test"}, {"name", "Line\r\nbreak;"}}));
    ASSERT_TRUE(Add(store, Token(4), {{"email", "other@example.test"}, {"name", "Zed"}}, "other"));
    // Fixed times make the order and the time column predictable; the
    // tool renders them in local time like the export does.
    ASSERT_EQ(Sqlite(Db(), "update T_DATACOLLECTOR_SESSION set timestamp = 1700000000 + ID * 60"), "");
    std::string times = Sqlite(Db(), "select strftime('%Y-%m-%d %H:%M:%S', timestamp, 'unixepoch', 'localtime') "
                                     "from T_DATACOLLECTOR_SESSION where form_name='guest' order by ID");
    std::string t[3];
    for (int i = 0; i < 3; ++i) {
        t[i] = times.substr(0, times.find('\n'));
        times.erase(0, times.find('\n') + 1);
    }
    // Session 2 has neither name nor phone but keeps both separators. The line break in session 3
    // is written as backslash letters, so the session stays on one line. Session 4 belongs to
    // another form.
    EXPECT_EQ(Export(store, 0, 0),
              "timestamp;email;email_confirmed;srcip;routerip;name;phone\r\n" +
                  t[0] + ";a@example.test;0;3232235525;3232235521;Anna;1\r\n" +
                  t[1] + ";b@example.test;0;3232235525;3232235521;;\r\n" +
                  t[2] + ";c@example.test;0;3232235525;3232235521;Line\\r\\nbreak;;\r\n");
    // The end time excludes sessions stored at or after it; the start time
    // includes sessions stored at it.
    EXPECT_EQ(Export(store, 0, 1700000000 + 120),
              "timestamp;email;email_confirmed;srcip;routerip;name;phone\r\n" + t[0] +
                  ";a@example.test;0;3232235525;3232235521;Anna;1\r\n");
    // Sessions 1, 2 and 3 have the offsets 60, 120 and 180, so this range holds session 2 alone.
    EXPECT_EQ(Export(store, 1700000000 + 120, 1700000000 + 180),
              "timestamp;email;email_confirmed;srcip;routerip;name;phone\r\n" + t[1] +
                  ";b@example.test;0;3232235525;3232235521;;\r\n");
    // An unknown form still gets the header line, while a database that cannot be opened gives no
    // output at all.
    EXPECT_EQ(Export(store, 0, 0, "nosuchform"), "timestamp;email;email_confirmed;srcip;routerip;name;phone\r\n");
}

TEST_F(DataCollectorTest, MissingDatabaseDirectoryFailsTheCalls) {
    std::filesystem::remove_all(dir + "/store");
    // One store object goes through the failures and the later success, so a failed open must not
    // block the next try.
    DataCollectorStore store;
    EXPECT_FALSE(Add(store, Token(1), {{"email", "a@example.test"}}));
    EXPECT_FALSE(store.ConfirmEmail(Token(1).bytes));
    EXPECT_EQ(Export(store, 0, 0), "");
    EXPECT_NE(GlobalLog().find("DataCollectorStore: Failed to open/create database ("), std::string::npos);
    // Once the directory is there the next call opens it.
    std::filesystem::create_directories(dir + "/store");
    EXPECT_TRUE(Add(store, Token(1), {{"email", "a@example.test"}}));
}

} // namespace
