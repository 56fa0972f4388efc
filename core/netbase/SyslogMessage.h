#pragma once
// The datagram that the log files send to a remote syslog server.

#include "core/winport/WinTypes.h"

// Longest datagram sent, in characters; the text is cut to fit.
constexpr u32 kSyslogDatagramMax = 989;

// Sends "<%u>%s %2u %.2u:%.2u:%.2u " followed by text to addr:port (network
// byte order) with SendUdpDatagram: priority facility * 8 + severity, the
// month as "Jan" ... "Dec" (a month outside 1-12 as "???"), the day padded
// with a blank to two places, hour, minute and second of time. The text
// (null counts as empty) is cut so that the datagram holds at most
// kSyslogDatagramMax characters; no terminating zero is sent. Failures are
// not reported: a lost syslog line must not stop the log.
void SendSyslogMessage(u32 addr, u16 port, const SYSTEMTIME* time, u32 facility, u32 severity,
                       const char* text);
