// The access-log line of a request and its hand-over to the logs and the
// report store.

#include <time.h>

#include "net/httpproto/ConnectionInfo.h"
#include "net/httpproto/LogSafeText.h"
#include "service/log/FZvLogD.h"
#include "service/reporting/ReportStoreBase.h"
#include "service/reporting/RequestLogRecord.h"

namespace {

// Appends a text that may be empty, escaped; dash when empty.
void AppendOrDash(FString& out, FString& text) {
    if (text.Length() == 0) {
        out.AppendChar('-');
    } else {
        AppendLogSafeText(out, text.CStr(), text.Length());
    }
}

// The quotes are written even around an empty text, so the field keeps its place in the line;
// whenEmpty goes in unescaped.
void AppendQuoted(FString& out, FString& text, const char* whenEmpty) {
    out.AppendChar('"');
    if (text.Length() == 0) {
        out.AppendCString(whenEmpty);
    } else {
        AppendLogSafeText(out, text.CStr(), text.Length());
    }
    out.AppendChar('"');
}

}  // namespace

// Builds the line from left to right, replacing what out held; texts taken from the request go
// through AppendLogSafeText, while fixed words and numbers are appended directly.
void RequestLogRecord::FormatAccessLogLine(FString& out) {
    // Runs before any field is read, so that what the callback changes in the record still reaches
    // the line.
    RunLogCallback();
    out.Empty();
    AppendLogSafeText(out, sessionName.CStr(), sessionName.Length());
    ConnectionInfo* info = m_connection;
    // The bracket opened here is closed by the client format below, giving [mode], [mode:policy]
    // or [proxy]; a policy name without a mode name is not shown.
    if (info != nullptr && info->modeName.Length() != 0) {
        out.AppendChar('[');
        AppendLogSafeText(out, info->modeName.CStr(), info->modeName.Length());
        if (info->policyName.Length() != 0) {
            out.AppendChar(':');
            AppendLogSafeText(out, info->policyName.CStr(), info->policyName.Length());
        }
    } else {
        out.AppendCString("[proxy");
    }
    FString_G client = info != nullptr ? info->clientAddress.ToString() : FString_G();
    out.AppendFormat("] %s %s", RequestLogProtocolName(clientProtocol), client.CStr());
    if (info != nullptr && info->clientSecondIPv4 != 0) {
        // The first octet sits in the highest byte: 0x0A000001 is written as |10.0.0.1.
        const u32 a = info->clientSecondIPv4;
        out.AppendFormat("|%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
    }
    out.AppendChar(' ');
    AppendOrDash(out, user);
    out.AppendCString("=>\"");
    AppendOrDash(out, permissionSet);
    out.AppendCString("\" ");
    if (allowed != 0) {
        if (exceptionNotes.Length() != 0) {
            out.AppendCString("ALLOW(-;");
            AppendLogSafeText(out, exceptionNotes.CStr(), exceptionNotes.Length());
            out.AppendCString(") ");
        } else {
            out.AppendCString("ALLOW(-) ");
        }
    } else {
        out.AppendCString("DENY(");
        AppendLogSafeText(out, denyReason.CStr(), denyReason.Length());
        out.AppendCString(") ");
    }
    AppendQuoted(out, requestLine, "");
    out.AppendChar(' ');
    AppendQuoted(out, statusLine, "");
    out.AppendFormat(" %llu %llu ", static_cast<unsigned long long>(ClientReceived()),
                     static_cast<unsigned long long>(ClientSent()));
    AppendQuoted(out, resultText, "OK");
    // Unsigned differences, so an end mark must not lie below its start mark. Sent 100 to 300 and
    // received 50 to 50 give 200 and 0, which is enough to choose the server part over the origin
    // name.
    const u64 serverSent = serverSentEnd - serverSentStart;
    const u64 serverReceived = serverReceivedEnd - serverReceivedStart;
    if (serverSent + serverReceived != 0) {
        FString_G server = info != nullptr ? info->serverAddress.ToString() : FString_G();
        out.AppendFormat(" server (%s %s:%d %llu %llu) %s", RequestLogProtocolName(serverProtocol), server.CStr(),
                         info != nullptr ? static_cast<int>(info->serverAddress.GetPort()) : 0,
                         static_cast<unsigned long long>(serverSent), static_cast<unsigned long long>(serverReceived),
                         RequestLogStatusName(requestStatus));
    } else {
        out.AppendFormat(" %s", RequestLogOriginName(origin));
    }
}

void RequestLogRecord::WriteAccessLogLine() {
    if (IsRecording()) {
        FString_G line;
        FormatAccessLogLine(line);
        if (m_webApi == 0) {
            g_zvlogProxy.PrintString(LOGT_INFO, line);
            // With noWait set, a full ring drops the report event instead of holding up the
            // caller; the log line is already written by then.
            if (ReportStoreBase* store = ReportStoreBase::Instance()) store->PostRequest(*this, time(nullptr), true);
        } else {
            g_zvlogWebApi.PrintString(LOGT_INFO, line);
        }
    }
    // Done for unrecorded requests too: the next byte count starts where this one ended. With
    // start 100 and end 350, both become 350.
    clientReceivedStart = clientReceivedEnd;
    clientSentStart = clientSentEnd;
    Reset();
}
