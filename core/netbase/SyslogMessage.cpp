// Remote syslog lines in the BSD syslog format.

#include "core/netbase/SyslogMessage.h"

#include <cstring>

#include "core/text/MyPrintf.h"
#include "core/netbase/UdpDatagram.h"

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

void SendSyslogMessage(u32 addr, u16 port, const SYSTEMTIME* time, u32 facility, u32 severity,
                       const char* text) {
    char datagram[kSyslogDatagramMax + 1];
    // A damaged time record must not index past the month table; the line
    // still goes out so that the entry is not lost.
    const char* month = (time->wMonth >= 1 && time->wMonth <= 12) ? kMonths[time->wMonth - 1] : "???";
    int head = MySnprintf(datagram, sizeof(datagram), "<%u>%s %2u %.2u:%.2u:%.2u ", facility * 8 + severity,
                          month, static_cast<u32>(time->wDay), static_cast<u32>(time->wHour),
                          static_cast<u32>(time->wMinute), static_cast<u32>(time->wSecond));
    size_t used = head > 0 ? static_cast<size_t>(head) : 0;
    if (text != nullptr) {
        size_t room = kSyslogDatagramMax - used;
        size_t n = strnlen(text, room);
        memcpy(datagram + used, text, n);
        used += n;
    }
    SendUdpDatagram(addr, port, datagram, static_cast<u32>(used));
}
