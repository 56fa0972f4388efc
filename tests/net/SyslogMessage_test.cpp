/*
 * Sends syslog lines over UDP to a receiver inside the test and compares the datagram, byte for
 * byte, with a line built separately through snprintf. Each test fixes a SYSTEMTIME and goes
 * through SendAndReceive, so header and text are checked as one string. Covered are the header
 * layout, the cut at kSyslogDatagramMax, a null text and month numbers outside 1 to 12.
 */
#include "core/netbase/SyslogMessage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "UdpReceiver.h"
#include "core/TimeTestSupport.h"

namespace {

// The header as the C library's own printf writes it.
std::string LibcHeader(u32 priority, const char* month, const SYSTEMTIME& t) {
    char buf[128];
    // %2u pads the day with a blank and %.2u pads the time with zeros: priority 0 on 5 January at
    // midnight gives "<0>Jan  5 00:00:00 ". The closing blank belongs to the header, so callers
    // append the text directly.
    snprintf(buf, sizeof(buf), "<%u>%s %2u %.2u:%.2u:%.2u ", priority, month, unsigned(t.wDay), unsigned(t.wHour),
             unsigned(t.wMinute), unsigned(t.wSecond));
    return buf;
}

std::string SendAndReceive(const SYSTEMTIME& t, u32 facility, u32 severity, const char* text) {
    UdpReceiver rx;
    // EXPECT rather than ASSERT, because the fatal form cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(rx.ok());
    SendSyslogMessage(rx.addr(), rx.port(), &t, facility, severity, text);
    std::string got;
    EXPECT_TRUE(rx.Receive(&got)) << "no datagram arrived";
    EXPECT_FALSE(rx.Pending()) << "more than one datagram";
    return got;
}

TEST(SendSyslogMessage, LineFormatMatchesTheCLibrary) {
    struct Case {
        u16 month, day, hour, minute, second;
        u32 facility, severity;
        const char* monthText;
    };
    const Case cases[] = {
        {1, 5, 0, 0, 0, 0, 0, "Jan"},      // day padded with a blank
        {2, 28, 9, 7, 3, 16, 6, "Feb"},    // local0.info = 134
        {3, 1, 23, 59, 59, 1, 4, "Mar"},   {4, 10, 12, 30, 1, 3, 1, "Apr"},
        {5, 31, 1, 2, 3, 23, 7, "May"},    {6, 15, 4, 5, 6, 4, 5, "Jun"},
        {7, 4, 7, 8, 9, 5, 6, "Jul"},      {8, 9, 10, 11, 12, 2, 6, "Aug"},
        {9, 30, 13, 14, 15, 7, 6, "Sep"},  {10, 20, 16, 17, 18, 8, 6, "Oct"},
        {11, 11, 19, 20, 21, 9, 6, "Nov"}, {12, 25, 22, 23, 24, 10, 6, "Dec"},
    };
    for (const Case& c : cases) {
        SYSTEMTIME t = St(2026, c.month, c.day, c.hour, c.minute, c.second);
        std::string got = SendAndReceive(t, c.facility, c.severity, "zvlog_global: started");
        // The priority is facility * 8 + severity, so the May row gives 23 * 8 + 7 = 191.
        EXPECT_EQ(got, LibcHeader(c.facility * 8 + c.severity, c.monthText, t) + "zvlog_global: started")
            << "month " << c.month;
    }
}

TEST(SendSyslogMessage, LongTextIsCutAtTheDatagramLimit) {
    SYSTEMTIME t = St(2026, 12, 31, 23, 59, 58);
    std::string header = LibcHeader(16 * 8 + 6, "Dec", t);
    std::string text;
    // The numbered entries keep the text from being uniform, so a cut at the wrong place or a
    // shifted piece shows up in the comparison.
    for (int i = 0; text.size() < 3000; ++i) text += "entry " + std::to_string(i) + " ";
    std::string got = SendAndReceive(t, 16, 6, text.c_str());
    ASSERT_EQ(got.size(), kSyslogDatagramMax);
    EXPECT_EQ(got, header + text.substr(0, kSyslogDatagramMax - header.size()));
}

TEST(SendSyslogMessage, TextAtTheLimitIsSentWholeAndNoZeroFollows) {
    SYSTEMTIME t = St(2026, 6, 7, 8, 9, 10);
    std::string header = LibcHeader(134, "Jun", t);
    // Fills exactly the room the header leaves; one byte more must lose the "b" and yield the same
    // datagram.
    std::string fits(kSyslogDatagramMax - header.size(), 'a');
    EXPECT_EQ(SendAndReceive(t, 16, 6, fits.c_str()), header + fits);
    std::string oneMore = fits + "b";
    EXPECT_EQ(SendAndReceive(t, 16, 6, oneMore.c_str()), header + fits);
    EXPECT_EQ(SendAndReceive(t, 16, 6, "x"), header + "x");  // no terminating zero
}

TEST(SendSyslogMessage, NullTextSendsTheHeaderAlone) {
    SYSTEMTIME t = St(2026, 3, 3, 3, 3, 3);
    EXPECT_EQ(SendAndReceive(t, 3, 3, nullptr), LibcHeader(27, "Mar", t));
}

TEST(SendSyslogMessage, MonthOutsideTheYearDoesNotIndexPastTheTable) {
    // 0 and 13 lie just outside either end of the table and 0xffff is the largest u16. The
    // expected priority is 1 * 8 + 1 = 9.
    for (u16 month : {u16(0), u16(13), u16(0xffff)}) {
        SYSTEMTIME t = St(2026, month, 1, 2, 3, 4);
        EXPECT_EQ(SendAndReceive(t, 1, 1, "m"), LibcHeader(9, "???", t) + "m") << "month " << month;
    }
}

}  // namespace
