#pragma once
// The destinations of an alert: the sub-sections of ALERTS, each with TYPE
// ("email", "logfile", "syslog" or "fw1log"), ARGS (recipient or file path)
// and EVENT (event names separated by "," or ";"). A destination that lacks
// one of the three keys is ignored. Settings come from the configuration,
// which the administrator writes.

#include "core/winport/WinTypes.h"

class ConfigSnapshot;

// Longest alert text the destinations get.
constexpr u32 kAlertTextMax = 65536;

// The one-line form of an alert text for the global log and the system log
// (out holds 4096 bytes): at most 4095 bytes of it, the final CR LF dropped,
// each CR turned into "," and each LF into a blank.
void AlertOneLine(const char* text, u32 length, char* out);

// True when the EVENT list names event (without regard to case); the name
// "vdbupdate" in the list also stands for "update". Items are trimmed of
// blanks and tabs; empty items are dropped.
bool AlertEventListed(const char* eventList, const char* event);

// The system-log priority of a destination, chosen by its whole EVENT value:
// "error" LOG_ERR, "lowdiskspace" LOG_WARNING, "update" LOG_INFO, anything
// else LOG_NOTICE (without regard to case).
int AlertSyslogPriority(const char* eventList);

// The fw1log line of an alert text: CR as a blank, LF as ";", a final ";"
// removed. False for a text shorter than 3 or longer than 8191 bytes.
bool AlertFw1LogLine(const char* text, u32 length, char* out, u32 size);

// Delivers the alert to every destination of the snapshot whose EVENT list
// names event, once per destination, in the order of the configuration
// tree. text is the whole alert (lines ending in CR LF), oneLine its
// one-line form. A destination that fails is skipped.
void DeliverAlert(ConfigSnapshot* snapshot, const char* event, const char* text, u32 length, const char* oneLine);
