/*
 * Fills the per-request fields of a session's log record and turns its protocol, origin and status
 * numbers into log words. Construction and each new request go through Reset, which puts the
 * verdict, texts and server counts back to their start values. The setters then record a refusal,
 * a generated answer, exception notes or the user, and some change the verdict and origin along
 * with the text.
 */
#include "service/reporting/RequestLogRecord.h"

#include <cstring>

namespace {

// Indexed directly by the kLogProto numbers, so the order must follow those constants.
const char* const kProtocolNames[] = {"http", "ftp", "tcptunnel", "pop3", "imap4", "nntp", "smtp", "unknown"};
const char* const kOriginNames[] = {"unknown", "generated_message", "local_store"};
const char* const kStatusNames[] = {"complete", "server_early_eof", "server_aborted", "client_aborted",
                                    "local_failure"};

void AssignText(FString& target, const char* text) {
    target.Assign(text != nullptr ? text : "", text != nullptr ? static_cast<u32>(strlen(text)) : 0);
}

} // namespace

const char* RequestLogProtocolName(i32 protocol) {
    return protocol >= 0 && protocol <= kLogProtoUnknown ? kProtocolNames[protocol] : "unknown";
}

const char* RequestLogOriginName(u32 origin) {
    // origin is unsigned, so one upper bound is enough; the signed protocol and status also need
    // the check against 0.
    return origin <= kOriginLocalStore ? kOriginNames[origin] : "unknown";
}

const char* RequestLogStatusName(i32 status) {
    return status >= 0 && status <= kRequestLocalFailure ? kStatusNames[status] : "requeststatus_is_invalid";
}

RequestLogRecord::RequestLogRecord(ConnectionInfo* connection, u8 webApi)
    : m_connection(connection), m_webApi(webApi) {
    Reset();
}

void RequestLogRecord::Reset() {
    serverReceivedStart = 0;
    serverReceivedEnd = 0;
    serverSentStart = 0;
    serverSentEnd = 0;
    clientProtocol = kLogProtoUnknown;
    serverProtocol = kLogProtoUnknown;
    allowed = 1;
    requestLine.Empty();
    hostName.Empty();
    requestedPolicy.Empty();
    user.Empty();
    permissionSet.Empty();
    denyReason.Empty();
    statusLine.Empty();
    resultText.Empty();
    exceptionNotes.Empty();
    httpState = nullptr;
    whitelisted = 0;
    origin = kOriginUnknown;
    requestStatus = kRequestClientAborted;
}

void RequestLogRecord::SetDenyReason(const char* reason) {
    AssignText(denyReason, reason);
    allowed = 0;
    origin = kOriginGenerated;
}

void RequestLogRecord::SetResultText(const char* text) {
    AssignText(resultText, text);
    origin = kOriginGenerated;
}

void RequestLogRecord::AddExceptionNote(const char* note) {
    // Empty notes are dropped before the separator is added, so "a", "" and "b" give "a; b".
    if (note == nullptr || note[0] == 0) return;
    if (exceptionNotes.Length() != 0) exceptionNotes.Append("; ", 2);
    exceptionNotes.Append(note, static_cast<u32>(strlen(note)));
}

void RequestLogRecord::SetUserAndPermissionSet(const char* userName, const char* permissionSetName) {
    // Null keeps the name set earlier, while an empty string replaces it.
    if (userName != nullptr) AssignText(user, userName);
    if (permissionSetName != nullptr) AssignText(permissionSet, permissionSetName);
}
