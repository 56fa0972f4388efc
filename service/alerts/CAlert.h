#pragma once
// CAlert: a short text about an event of the service (a module or database
// updated, a virus found, the disk running low), tagged with the event's
// name. The raiser writes it line by line and calls Send, which logs it in
// the global log and delivers it to every destination of the section ALERTS
// whose EVENT list names the event: a log file, the system log, a mail, or
// the fw1log form. The same identifier (other than 0) is sent at most once
// within 120 seconds.
//
// Lines are formatted from values that may come from outside (URLs, file
// names, user names): their control bytes are escaped, so no value can add
// a line of its own to an alert log or a mail.

#include <cstdarg>

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "streams/stream/CMyStreamBuf.h"

// Seconds the same alert identifier stays suppressed.
constexpr u32 kAlertSuppressSeconds = 120;
// Longest event name, without its terminating zero.
constexpr u32 kAlertEventMax = 15;

class CAlert : public CMyStreamBuf {
public:
    // An empty text for event (cut to kAlertEventMax characters).
    explicit CAlert(const char* event);
    ~CAlert() override;

    // Appends one line, printf-style, with its control bytes escaped and CR
    // LF after it. The first line is the alert's title.
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LineV(const char* format, va_list args);

    // Sends the alert (see above). identifier 0 is never suppressed.
    void Send(u32 identifier);

    const char* Event() const { return m_event; }

private:
    char m_event[kAlertEventMax + 1] = {};
};

// An alert of event "update": "<what> from ZORVEK Kestrane on <host>
// successfully updated", "module:  <module>" when module is given,
// "<name>_old: <old>" when old is not empty, "<name>_new: <new>"; sent with
// identifier 0.
void SendUpdateAlert(const char* what, const char* name, const char* oldVersion, const char* newVersion,
                     const char* module);

// The mail side of the e-mail destinations. The SMTP relay's notification
// mails provide it; until one is installed, mail alerts are logged as not
// sent.
class AlertMailSender {
public:
    virtual ~AlertMailSender() = default;
    // Queues one notification mail to recipient (envelope and To) with the
    // subject and the body (lines ending in CR LF). False when the mail
    // could not be begun.
    virtual bool SendAlertMail(const char* recipient, const char* subject, const char* body, u32 bodyLength) = 0;
};
// Installs the mail sender (null: none). Returns the previous one.
AlertMailSender* SetAlertMailSender(AlertMailSender* sender);

// The clock of the suppression list, seconds; null restores time(). For
// tests.
typedef u32 (*AlertClockFn)();
AlertClockFn SetAlertClock(AlertClockFn clock);
// Empties the suppression list. For tests.
void ForgetRecentAlerts();

// ARGS of the first destination, by destination name without regard to
// case, whose TYPE is "logfile"; empty when there is none.
void FindAlertLogFile(FString& path);
// The sender address of notification mails: "systemadmin" of MESSENGER (a
// top-level key of that name without a MESSENGER section), else the
// built-in placeholder.
void Alerts_GetSystemAdminAddress(FString& address);
// The snapshot's "tmppath" text (the directory notification mails are
// written to first).
void Alerts_GetTmpPath(FString& path);
// The sender address used when none is configured.
constexpr const char kDefaultSystemAdmin[] = "vigilox@localhost";
