// The FTP proxy's transfers: downloads and listings through the download
// pipeline (held and scanned as its scan modes say, the infected reply when
// a virus is found) and uploads passed through it to the server as they
// arrive.

#include "webproxy/FTPgw.h"

#include "scan/pipeline/CacheSession.h"
#include "service/upstream/FTPclient.h"
#include "service/upstream/ProtoClient.h"
#include "webproxy/FTPgwRelayNames.h"
#include "webproxy/FTPgwText.h"

namespace {

constexpr u32 kUploadPiece = 81920;

}  // namespace

u32 FTPgw::PrepareTransfer(u32 method, const FString& argument, const char* badPath, const char*& text) {
    if (!HasDataConnection()) {
        text = "No data-connection";
        return 425;
    }
    request.method = method;
    // Servers that list several names ("NLST a private", as ls does) read
    // each word of a listing's argument as a name of its own.
    if (m_listing && !ListingWordsAllowed(argument)) {
        ResetData();
        text = "Access denied by the proxy's rules.";
        return 550;
    }
    if (!FTPgwBuildPath(workingDirectory, argument, request.path)) {
        text = badPath;
        return 550;
    }
    // The server gets the path built here, which never begins with "~"; a
    // recursive listing reaches every name beneath it.
    if (!PathAllowed(nullptr, m_listsTree)) {
        ResetData();
        text = "Access denied by the proxy's rules.";
        return 550;
    }
    if (GetServiceCache() == nullptr) {
        ResetData();
        text = "No download pipeline.";
        return 451;
    }
    return 0;
}

bool FTPgw::ListingWordsAllowed(const FString& argument) {
    FString_G readings[kMaxNameReadings];
    u32 count = 0;
    if (!FTPgwWordReadings(argument, readings, &count)) return false;
    // The first reading is the whole argument, judged as the listing's path.
    for (u32 i = 1; i < count; ++i)
        if (!FTPgwBuildPath(workingDirectory, readings[i], request.path) || !PathAllowed(nullptr, m_listsTree))
            return false;
    return true;
}

Cache::Session* FTPgw::NewTransferSession() {
    // In mode 2 the session uses the own client through the holder.
    m_ownClientHolder = upstream;
    Cache::Session* session = new Cache::Session(GetServiceCache(), this, &request,
                                                 InModeTwo() ? &m_ownClientHolder : nullptr, buffer,
                                                 static_cast<i32>(kBufferSize), 0);
    Log("FTP-cs=%p", static_cast<void*>(session));
    return session;
}

void FTPgw::FinishTransfer(u32 code, const char* text) {
    Reply(code, text);
    // The reply the client got is what the log records, code and text: a
    // failed transfer is never logged as "OK".
    requestLog.statusLine.Format("%u %s", code, text);
    requestLog.resultText.Format("%u %s", code, text);
    requestLog.WriteAccessLogLine();
}

void FTPgw::DenyInfected(Cache::Session& session) {
    // The access log says the file was refused, and for which finding.
    FString_G reason;
    reason.Format("Virus:%s", session.responseFields.signatureName.Length() != 0
                                  ? session.responseFields.signatureName.CStr()
                                  : "-");
    requestLog.SetDenyReason(reason.CStr());
    requestLog.httpState = "BLOCKED_INFECTED";
}

void FTPgw::Download(bool isRetrieve, const FString& argument) {
    requestLog.Reset();
    FNetwork* client = m_connection->clientSocket;
    FString_G local = client->GetLocal().ToString();
    requestLog.sessionName.Format("tcp_server_ftp_%u_%s", static_cast<unsigned>(client->GetLocal().GetPort()),
                                  local.CStr());
    requestLog.clientProtocol = kLogProtoFtp;
    requestLog.serverProtocol = kLogProtoFtp;
    const char* refusal = nullptr;
    const u32 refused = PrepareTransfer(0, argument, "Invalid pathname", refusal);
    if (refused != 0) {
        FinishTransfer(refused, refusal);
        return;
    }
    Cache::Session* session = NewTransferSession();
    requestLog.requestLine.Format("%s %s", isRetrieve ? "RETR" : "LIST", request.path.CStr());
    requestLog.hostName.AssignFString(request.host);

    u32 code = 0;
    FString_G text;
    try {
        // The data connection is taken (and its peer proven) before the
        // 150: a client may take the 150 as its cue to send and close. In
        // mode 2 the own client opens both sides once the server starts
        // the transfer, so the 150 follows the opening of the resource.
        const bool paired = InModeTwo() && upstream != nullptr;
        bool opened = true;
        if (paired) {
            upstream->pairedGateway = this;
        } else {
            opened = TryOpenDataConnections();
        }
        if (opened && !paired) Reply(150, "Opening data connection.");
        if (!opened) {
            delete session;
            session = nullptr;
            ResetData();
            FinishTransfer(425, "Can't open data connection.");
            return;
        }
        session->openResource(m_connection->connectionInfo, true, nullptr, 0);
        const u16 marker = session->resultMarker;
        bool announced = !paired;
        bool pairingFailed = false;
        if (paired) {
            // The pairing was used once asked for; it failed when the
            // client's side is not open. The server may refuse the transfer
            // before it asks, or after the pairing (passive mode), and then
            // the client's open side carries nothing.
            pairingFailed = upstream->pairedGateway == nullptr && dataSocket == nullptr;
            upstream->pairedGateway = nullptr;
            announced = dataSocket != nullptr && marker != kResultNetworkError && marker != kResultProtocolError &&
                        marker != kResultLoginRefused && marker != kResultInfected;
            if (announced) Reply(150, "Opening data connection.");
        }
        if (pairingFailed) {
            code = 425;
            text.AssignCStr("Can't open data connection.");
        } else if (!announced && (marker == kResultNetworkError || marker == kResultProtocolError)) {
            // Nothing was announced: the server's failure is the answer.
            code = marker;
            text.AssignFString(session->statusText);
            requestLog.requestStatus = kRequestServerAborted;
            LogServerCounters(*session);
        } else if (!announced && marker != kResultLoginRefused && marker != kResultInfected) {
            code = 425;
            text.AssignCStr("Can't open data connection.");
        } else if (marker == kResultNetworkError || marker == kResultProtocolError) {
            // The client has had its 150: a server lost before the file
            // could be relayed aborts the transfer, and the log names it.
            code = 426;
            text.Format("Transfer aborted: %s", session->statusText.CStr());
            requestLog.requestStatus = kRequestServerAborted;
            LogServerCounters(*session);
        } else if (marker == kResultLoginRefused) {
            code = marker;
            text.AssignFString(session->statusText);
            requestLog.requestStatus = kRequestServerAborted;
        } else if (marker == kResultInfected) {
            code = 550;
            text.AssignCStr("File is infected by a virus.");
            DenyInfected(*session);
        } else if (isRetrieve && !DownloadAllowed(*session)) {
            code = 550;
            text.AssignCStr("Access denied by the proxy's rules.");
        } else if (isRetrieve && request.headers.flags == 0 && session->ftpListing != 0) {
            // RETR of a directory opened as an ftp:// URL: its listing is
            // the pipeline's own records, no file to send.
            code = 550;
            text.AssignCStr("resource is not a file.");
        } else if (isRetrieve || request.headers.flags != 0) {
            RelayDownload(*session, code, text);
        } else {
            code = 550;
            text.AssignCStr("resource is not a file.");
        }
    } catch (...) {
        delete session;
        ResetData();
        throw;
    }
    delete session;
    ResetData();
    // A transfer of the own client that did not end whole must not leave
    // its data connection for the next transfer to reuse.
    if (code != 226 && InModeTwo() && upstream != nullptr) upstream->CloseData();
    FinishTransfer(code, text.CStr());
}

void FTPgw::LogServerCounters(Cache::Session& session) {
    u64 receivedOpen = 0, receivedNow = 0, sentOpen = 0, sentNow = 0;
    session.GetLogValues(&receivedOpen, &receivedNow, &sentOpen, &sentNow);
    requestLog.serverReceivedStart = receivedOpen;
    requestLog.serverReceivedEnd = receivedNow;
    requestLog.serverSentStart = sentOpen;
    requestLog.serverSentEnd = sentNow;
}

void FTPgw::RelayDownload(Cache::Session& session, u32& code, FString& text) {
    FNetwork* data = dataSocket;
    if (data == nullptr) {
        code = 425;
        text.AssignCStr("Can't open data connection.");
        return;
    }
    requestLog.clientReceivedStart = data->GetBytesReceived();
    requestLog.clientSentStart = data->GetBytesSent();
    lastResult = -1;
    bool wrote = false;
    code = 426;
    text.AssignCStr("Transfer aborted.");
    try {
        for (;;) {
            const u8* piece = nullptr;
            lastResult = session.Read(&piece);
            if (lastResult <= 0) break;
            if (!data->Write(piece, static_cast<u32>(lastResult)))
                throw FX_NetworkError(data, "Connection closed on send");
            wrote = true;
        }
        const bool cut = session.clientEndState == kEntityCut ||
                         (session.client != nullptr && session.client->GetEntityState() == kEntityCut);
        if (lastResult == 0 && !cut) {
            code = 226;
            text.AssignCStr("Transfer complete.");
            requestLog.requestStatus = kRequestComplete;
        } else if (lastResult == 0) {
            // The server's data connection ended in a reset, short of the
            // length it announced, or with a reply other than success: the
            // client must not take the bytes it got for the whole file.
            session.Log("transfer cut by the server");
            requestLog.requestStatus = kRequestServerAborted;
        } else {
            // A source that broke off: an infection found late, or the
            // server's failure.
            if (session.resultMarker == kResultInfected) DenyInfected(session);
            requestLog.requestStatus = kRequestServerAborted;
        }
    } catch (const FX_NetworkError& e) {
        if (e.GetSource() == data) {
            text.Format("Transfer aborted: %s", e.GetText() != nullptr ? e.GetText() : "");
            requestLog.requestStatus = kRequestClientAborted;
        } else {
            if (e.GetSource() == &session)
                session.Log("Cache-Session-error: %s", e.GetText());
            else
                session.Log("ProtoClient-error: %s", e.GetText());
            session.closePC();
            requestLog.requestStatus = kRequestServerAborted;
        }
    }
    requestLog.ClientCountersAtEnd(data->GetBytesReceived(), data->GetBytesSent());
    LogServerCounters(session);
    if (!wrote) {
        try {
            data->Write(buffer, 0);
        } catch (const FX_NetworkError&) {
            // The client's side is gone; the reply says how it ended.
        }
    }
}

void FTPgw::Upload(const FString& argument) {
    const char* refusal = nullptr;
    const u32 refused = PrepareTransfer(4, argument, "Invalid pathname.", refusal);
    if (refused != 0) {
        Reply(refused, refusal);
        return;
    }
    Cache::Session* session = NewTransferSession();
    try {
        const bool paired = InModeTwo() && upstream != nullptr;
        if (paired) upstream->pairedGateway = this;
        session->openResource(m_connection->connectionInfo, true, nullptr, 0);
        const u16 marker = session->resultMarker;
        // A pairing that was asked for and left the client's side closed
        // failed: no data connection, whatever the server said.
        const bool pairingFailed = paired && upstream->pairedGateway == nullptr && dataSocket == nullptr;
        if (paired) upstream->pairedGateway = nullptr;
        if (pairingFailed) {
            upstream->CloseData();
            Reply(425, "Can't open data connection.");
        } else if (marker == kResultNetworkError || marker == kResultProtocolError || marker == kResultLoginRefused) {
            Reply(marker, session->statusText.CStr());
        } else if (marker == kResultInfected) {
            Reply(550, "File is infected by a virus.");
        } else {
            RelayUpload(*session);
        }
    } catch (...) {
        delete session;
        ResetData();
        throw;
    }
    delete session;
    ResetData();
}

bool FTPgw::TryOpenDataConnections() {
    try {
        return OpenDataConnections() != 0;
    } catch (const FX_NetworkError& e) {
        Log("Data connection failed: %s", e.GetText());
        return false;
    }
}

void FTPgw::RelayUpload(Cache::Session& session) {
    // The data connection is taken (and its peer proven) before the 150:
    // a client sends its file and closes on it.
    if (!InModeTwo() || upstream == nullptr) {
        if (!TryOpenDataConnections()) {
            Reply(425, "Can't open data connection.");
            return;
        }
    } else if (dataSocket == nullptr) {
        // Mode 2: the own client's STOR opened both sides, or it did not:
        // without the client's data connection no byte of the file can
        // come, and an empty file must not be stored and told complete.
        upstream->pairedGateway = nullptr;
        upstream->CloseData();
        Reply(425, "Can't open data connection.");
        return;
    }
    Reply(150, "Opening data connection.");
    FNetwork* data = dataSocket;
    lastResult = -1;
    try {
        for (;;) {
            u32 count = 0;
            if (data != nullptr) {
                try {
                    count = data->Read(buffer, kUploadPiece);
                } catch (const FX_NetworkError& e) {
                    if (!e.IsClosedByPeer()) {
                        // A reset or a silent client is no end of the file:
                        // the upload is not finished as if it were whole.
                        Log("Upload aborted by the client: %s", e.GetText());
                        Reply(426, "Connection closed - transfer aborted.");
                        return;
                    }
                    count = 0;
                }
            }
            lastResult = session.PassStatus(buffer, count);
            if (count == 0 && lastResult == 0) {
                // The server has the whole file: its client may serve the
                // next request.
                session.closePC();
                Reply(226, "Transfer complete.");
                return;
            }
            if (lastResult < 0) {
                // The server refused the data: its own reply is the answer.
                ReplyUploadFailure(session);
                return;
            }
        }
    } catch (const FX_NetworkError& e) {
        Log("Upload failed: %s", e.GetText());
        Reply(426, "Connection closed - transfer aborted.");
    }
}

void FTPgw::ReplyUploadFailure(Cache::Session& session) {
    const ProtoClient* client = session.client;
    if (client != nullptr && client->GetStatus() >= 400 && client->GetStatus() <= 599) {
        FString_G text;
        text.AssignFString(client->GetStatusMessage());
        Reply(client->GetStatus(), text.Length() != 0 ? text.CStr() : "Transfer aborted.");
        return;
    }
    Reply(426, "Connection closed - transfer aborted.");
}
