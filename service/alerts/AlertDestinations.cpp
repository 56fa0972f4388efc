/*
 * Hands a finished alert text to the destinations set up in the configuration. DeliverAlert walks
 * the sub-sections of "alerts", filters them by their event list and picks the output by their
 * type. Mail and log files work from the full text, the system log from the one-line form, and
 * fw1log from a line prepared here. The snapshot is borrowed from the caller, who keeps it for the
 * whole delivery. The mail sender is a process-wide pointer that is swapped atomically, and mail
 * is logged as not sent while there is none.
 */
#include "service/alerts/AlertDestinations.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/containers/CMyStringListT.h"
#include "core/netbase/HostResolve.h"
#include "core/netbase/SyslogMessage.h"
#include "core/winport/ThreadClock.h"
#include "service/alerts/CAlert.h"
#include "service/log/FZvLogD.h"

namespace {

constexpr u32 kOneLineMax = 4095;
constexpr u32 kFw1LogMax = 8191;
constexpr u16 kSyslogPort = 514;

AlertMailSender* g_mailSender = nullptr;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Calls visit(item, length) for each item of an EVENT list; stops when it
// returns true, and returns whether it did.
template <class Visit>
bool ForEachEvent(const char* list, Visit visit) {
    // The list is read in place. For "error, ;update" the visitor sees "error" and "update"; the
    // blank item between the separators is trimmed to nothing and passed over.
    const char* p = list;
    while (*p != 0) {
        const char* end = p;
        while (*end != 0 && *end != ',' && *end != ';') ++end;
        const char* a = p;
        const char* b = end;
        while (a < b && IsBlank(*a)) ++a;
        while (b > a && IsBlank(b[-1])) --b;
        if (b > a && visit(a, static_cast<size_t>(b - a))) return true;
        // Steps over the separator, but stays on the terminating zero byte so that the loop ends
        // there.
        p = *end != 0 ? end + 1 : end;
    }
    return false;
}

// The item is not zero-terminated, so its length is compared first. This also makes it a
// whole-word match: "up" does not match "update".
bool ItemIs(const char* item, size_t length, const char* word) {
    return strlen(word) == length && strncasecmp(item, word, length) == 0;
}

// Appends every line of text (CR LF or LF ended) with LF, then one empty
// line, to the file at path, in one write so that concurrent alerts never
// mix inside a line.
void AppendToLogFile(const char* path, const char* text, u32 length) {
    // Two spare bytes cover the worst case: a text without any CR and without a closing LF gains
    // one LF for its last line and one for the empty line.
    char* out = static_cast<char*>(malloc(length + 2));
    if (out == nullptr) return;
    u32 n = 0;
    for (u32 i = 0; i < length; ++i)
        if (text[i] != '\r') out[n++] = text[i];
    // Closes an unfinished last line, so the LF added next really makes an empty line: "a\r\nb" is
    // written as "a\nb\n\n".
    if (n != 0 && out[n - 1] != '\n') out[n++] = '\n';
    out[n++] = '\n';
    // O_APPEND puts each write at the current end of the file, even when several alerts have it
    // open. The mode applies only when the file is created.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd >= 0) {
        u32 done = 0;
        // A write may take fewer bytes than asked, so the rest is offered again. An error or a
        // zero count ends the attempt.
        while (done < n) {
            const ssize_t w = write(fd, out + done, n - done);
            if (w <= 0) break;
            done += static_cast<u32>(w);
        }
        close(fd);
    }
    free(out);
}

// The system log of the service is where its global log sends its syslog
// copies: a remote syslog server ("host[:port]" in the global log's
// syslog/hostname) or, without one, the local system log.
void SendToSystemLog(ConfigSnapshot* snapshot, int priority, const char* event, const char* oneLine) {
    const char* host = snapshot->GetPathStringF(nullptr, "%s", "log/log_global/syslog/hostname");
    u32 addr = 0;
    u16 port = 0;
    if (host != nullptr && host[0] != 0 && strcasecmp(host, "local") != 0) {
        // The default port is passed in network byte order. If the name cannot be resolved the
        // alert is dropped for this destination; it does not fall back to the local system log.
        if (!ResolveHostIPv4(host, htons(kSyslogPort), &addr, &port)) return;
        const char* facilityText = snapshot->GetPathStringF(nullptr, "%s", "log/log_global/syslog/logtype");
        // A facility setting that is absent or does not begin with a digit gives facility 1.
        const u32 facility = facilityText != nullptr && isdigit(static_cast<u8>(facilityText[0]))
                                 ? static_cast<u32>(strtoul(facilityText, nullptr, 10))
                                 : 1;
        // The 3 covers the comma, the blank and the terminating zero byte.
        const size_t size = strlen(event) + strlen(oneLine) + 3;
        char* message = static_cast<char*>(malloc(size));
        if (message == nullptr) return;
        snprintf(message, size, "%s, %s", event, oneLine);
        SYSTEMTIME now;
        GetLocalTime(&now);
        SendSyslogMessage(addr, port, &now, facility, static_cast<u32>(priority), message);
        free(message);
        return;
    }
    syslog(priority, "%s, %s", event, oneLine);
}

void SendMail(const char* recipient, const char* text, u32 length) {
    // The first line is the subject, the rest the body.
    const char* lineEnd = static_cast<const char*>(memchr(text, '\n', length));
    u32 subjectLength = lineEnd != nullptr ? static_cast<u32>(lineEnd - text) : length;
    // Set before the subject is shortened, so the body starts after the LF whatever is cut from
    // the subject. For "Virus\r\nname" the LF is at 6, the subject is 5 bytes long and the body
    // starts at 7. Without an LF the whole text is the subject and the body is empty.
    const u32 bodyStart = lineEnd != nullptr ? subjectLength + 1 : length;
    if (subjectLength > 0 && text[subjectLength - 1] == '\r') --subjectLength;
    if (subjectLength > 8192) subjectLength = 8192;
    char* subject = static_cast<char*>(malloc(subjectLength + 1));
    if (subject == nullptr) return;
    memcpy(subject, text, subjectLength);
    subject[subjectLength] = 0;
    // Loaded once, so the null test, the call and the log text all refer to the same sender even
    // if it is exchanged meanwhile.
    AlertMailSender* sender = __atomic_load_n(&g_mailSender, __ATOMIC_SEQ_CST);
    if (sender == nullptr || !sender->SendAlertMail(recipient, subject, text + bodyStart, length - bodyStart))
        g_zvlogGlobal.Print(LOGT_WARN, "Alert: mail to %s not sent (%s)", recipient,
                            sender == nullptr ? "no mail relay" : "mail could not be begun");
    free(subject);
}

// The fw1log output of this system writes nothing; the line is prepared so
// that a later output only has to take it.
void SendToFw1Log(const char* line) { (void)line; }

} // namespace

// Returns the former sender. The exchange does not wait for a SendMail that has already loaded the
// old pointer, so the old sender has to outlive such a call.
AlertMailSender* SetAlertMailSender(AlertMailSender* sender) {
    return __atomic_exchange_n(&g_mailSender, sender, __ATOMIC_SEQ_CST);
}

void AlertOneLine(const char* text, u32 length, char* out) {
    u32 n = length > kOneLineMax ? kOneLineMax : length;
    // Drops the last two bytes whatever they are: the final CR LF of a complete text, or two
    // ordinary bytes of one cut at 4095. "a\r\nb\r\n" has 6 bytes, 4 are kept, and the result is
    // "a, b".
    if (n > 2) n -= 2;
    u32 o = 0;
    for (u32 i = 0; i < n; ++i) {
        const char c = text[i];
        // A zero byte becomes a blank because it would otherwise end the line early for its
        // readers.
        out[o++] = c == '\r' ? ',' : c == '\n' ? ' ' : c == 0 ? ' ' : c;
    }
    out[o] = 0;
}

bool AlertEventListed(const char* eventList, const char* event) {
    if (eventList == nullptr || event == nullptr) return false;
    // The alias works in one direction: a list with "vdbupdate" receives the event "update", but a
    // list with "update" does not receive an event named "vdbupdate".
    const bool isUpdate = strcasecmp(event, "update") == 0;
    return ForEachEvent(eventList, [&](const char* item, size_t length) {
        return ItemIs(item, length, event) || (isUpdate && ItemIs(item, length, "vdbupdate"));
    });
}

// The value is compared as a whole and not item by item, so "error,update" gives LOG_NOTICE.
int AlertSyslogPriority(const char* eventList) {
    if (strcasecmp(eventList, "error") == 0) return LOG_ERR;
    if (strcasecmp(eventList, "lowdiskspace") == 0) return LOG_WARNING;
    if (strcasecmp(eventList, "update") == 0) return LOG_INFO;
    return LOG_NOTICE;
}

bool AlertFw1LogLine(const char* text, u32 length, char* out, u32 size) {
    // size must exceed length because each input byte yields one output byte and the terminator
    // follows.
    if (length < 3 || length > kFw1LogMax || size <= length) return false;
    u32 n = 0;
    for (u32 i = 0; i < length; ++i) out[n++] = text[i] == '\r' ? ' ' : text[i] == '\n' ? ';' : text[i];
    // Only the ";" goes; the blank made from the CR before it stays. "a\r\nb\r\n" becomes "a ;b ".
    if (n > 0 && out[n - 1] == ';') --n;
    out[n] = 0;
    return true;
}

void DeliverAlert(ConfigSnapshot* snapshot, const char* event, const char* text, u32 length, const char* oneLine) {
    CCfgTree* alerts = snapshot->GetSubTree("alerts");
    if (alerts == nullptr) return;
    CCfgTree::Cursor cursor = alerts->FirstSubTree();
    while (cursor != nullptr) {
        CCfgTree* destination = nullptr;
        // Moves the cursor on before any of the tests below, so their continue statements cannot
        // visit the same destination again.
        alerts->NextSubTree(&cursor, &destination);
        const char* type = destination->GetString("type", nullptr);
        const char* args = destination->GetString("args", nullptr);
        const char* events = destination->GetString("event", nullptr);
        if (type == nullptr || args == nullptr || events == nullptr) continue;
        if (!AlertEventListed(events, event)) continue;
        if (strcasecmp(type, "email") == 0) {
            SendMail(args, text, length);
        } else if (strcasecmp(type, "logfile") == 0) {
            AppendToLogFile(args, text, length);
        } else if (strcasecmp(type, "fw1log") == 0) {
            char line[kFw1LogMax + 1];
            if (AlertFw1LogLine(text, length, line, sizeof line)) SendToFw1Log(line);
        } else if (strcasecmp(type, "syslog") == 0) {
            // The priority comes from the destination's configured list, not from the event being
            // delivered.
            SendToSystemLog(snapshot, AlertSyslogPriority(events), event, oneLine);
        }
    }
}
