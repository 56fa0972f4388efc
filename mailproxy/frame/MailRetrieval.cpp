// The retrieval half of the session frame: a message the client asked for
// is held in the temporary file until its final ".", scanned, and sent as
// the scan left it.

#include "mailproxy/frame/MailSessionGW.h"

void MailSessionGW::StartRetrieval() {
    Log("retrieving mail");
    captureState = kAwaitStatus;
    ResetKeepAlive();
}

bool MailSessionGW::RetrievalServerPiece(MailLinePiece& piece) {
    FNetwork& client = *mailSession->clientSocket;
    switch (captureState) {
        case kAwaitStatus:
            if (piece.atStart && !piece.complete && StatusAccepts(piece.text)) {
                // A status line too long to hold: the message behind it is
                // not held either, and goes nowhere.
                Log("fr srv '%.*s' (status line too long: message dropped)", 80, piece.text);
                SendToClient(NoFileLine());
                captureState = kDiscarding;
                return true;
            }
            if (piece.atStart && piece.complete && StatusAccepts(piece.text)) {
                Log("fr srv '%s' (held)", piece.text);
                acceptedStatus.Assign(piece.text, piece.length);
                if (BeginCapture()) {
                    captureState = kCapturing;
                } else {
                    SendToClient(NoFileLine());
                    captureState = kDiscarding;
                }
                return true;
            }
            // Another answer: one line, relayed; a line longer than a piece
            // is awaited to its end, so that its rest is not taken for
            // lines nobody asked for.
            captureState = kRelay;
            answerBlock = false;
            awaitedAnswer = piece.complete ? kAnswerNone : kAnswerLine;
            SendPieceTo(client, piece, "to clt");
            return true;
        case kDiscarding:
            if (piece.Is(".")) captureState = kRelay;
            return true;
        case kCapturing:
            break;
        default:
            SendPieceTo(client, piece, "to clt");
            return true;
    }
    if (piece.Is(".")) {
        captureState = kRelay;
        mailBuffer.Flush();
        if (!scan_mail(0)) {
            DropCapture();
            if (keepAliveCount != 0) {
                Log("message could not be scanned after a keep-alive line: session ends");
                return false;
            }
            SendToClient(ScanFailedLine());
            return true;
        }
        if (keepAliveCount == 0) {
            FString_G status;
            FinalStatus(mailBuffer.GetSize(), status);
            SendToClient(status.CStr());
        }
        SendMailBuffer(client);
        SendToClient(".");
        DropCapture();
        return true;
    }
    if (KeepAliveDue()) {
        FString_G line;
        KeepAliveLine(FirstKeepAlive(), line);
        SendToClient(line.CStr());
    }
    StorePiece(piece);
    return true;
}

bool MailSessionGW::StatusAccepts(const char* line) const {
    (void)line;
    return false;
}

void MailSessionGW::FinalStatus(u64 size, FString& out) const {
    (void)size;
    out.Empty();
}
