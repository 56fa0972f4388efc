/*
 * Opens and tears down one data connection at a time, and converts host and port between numbers
 * and FTP's comma form. The owner first sets connectMode and either the peer address or
 * listenSocket, then calls OpenData, which stores the new socket in dataSocket and adds it to
 * waitSet. A non-null dataSocket is what marks the connection as open. CloseData undoes both steps
 * and also drops the listener, so a further accept needs a new one.
 */
#include "service/upstream/FTPhelper.h"

#include "core/winport/ThreadClock.h"
#include "net/socket/LocalPeerProof.h"
#include "service/log/FZvLogD.h"
#include "service/log/RefusalLog.h"

void FtpDottedAddress(u32 ipv4, FString& out) {
    out.Format("%u.%u.%u.%u", ipv4 >> 24, (ipv4 >> 16) & 0xff, (ipv4 >> 8) & 0xff, ipv4 & 0xff);
}

FTPhelper::FTPhelper() = default;

FTPhelper::~FTPhelper() {
    // The owner's control socket may already be gone: only our own sockets
    // leave the set.
    CloseData();
}

i32 FTPhelper::OpenData(bool paired) {
    if (dataSocket) return 1;
    if (paired && pairedGateway) {
        FTPhelper* gateway = pairedGateway;
        // Cleared before the call, so that a call back into this OpenData cannot be sent to the
        // gateway again.
        pairedGateway = nullptr;
        return gateway->OpenDataConnections();
    }
    FString address;
    if (connectMode == 1) {
        FtpDottedAddress(peerIPv4, address);
        FNetwork* socket = new FNetwork;
        socket->SetConnectTimeout(acceptTimeout);
        try {
            socket->ConnectIPv4(peerIPv4, peerPort, localIPv4, localPort, false);
        } catch (const FX_NetworkError&) {
            delete socket;
            helperLog.Log("failed to connect to %s:%u for data-connection", address.CStr(), peerPort);
            // Forgets the peer as well: another attempt needs the address and port set anew.
            ResetData();
            return 0;
        }
        dataSocket = socket;
        waitSet.Add(dataSocket);
        helperLog.Log("connected data-connection to %s:%u", address.CStr(), peerPort);
        return 1;
    }

    if (!listenSocket) throw FX_NetworkError(this, "no listener for the data-connection");
    // A connection from another host than the expected peer is dropped and
    // the wait goes on, within the one time-out.
    u64 deadline = GetTickCount64() + acceptTimeout;
    FNetwork* socket = new FNetwork;
    for (;;) {
        u64 now = GetTickCount64();
        // A refused connection does not restart the clock: with 60000 ms allowed and one refused
        // after 45000, 15000 remain. Past the deadline the wait is 0, as the unsigned difference
        // would wrap.
        u32 left = now >= deadline ? 0 : static_cast<u32>(deadline - now);
        try {
            listenSocket->Accept(*socket, left);
        } catch (...) {
            // Only the unused socket is freed; the listener stays until CloseData.
            delete socket;
            throw;
        }
        u32 from = socket->GetPeer().GetIPv4();
        const char* refusal = AcceptedPeerRefusal(*socket, from);
        if (refusal == nullptr) break;
        FtpDottedAddress(from, address);
        helperLog.Log("refused data-connection from %s:%u: %s", address.CStr(), socket->GetPeer().GetPort(), refusal);
        LogTargetRefusal(g_zvlogProxy, "FTP: refused data connection from %s:%u: %s", address.CStr(),
                         static_cast<unsigned>(socket->GetPeer().GetPort()), refusal);
        // The same object takes the next connection, so the refused one is closed first.
        socket->Close();
    }
    // One listener serves one data connection; later callers find no open port.
    delete listenSocket;
    listenSocket = nullptr;
    dataSocket = socket;
    waitSet.Add(dataSocket);
    FString_G local = dataSocket->GetLocal().ToString();
    helperLog.Log("accepted data-connection at %s:%u", local.CStr(), dataSocket->GetLocal().GetPort());
    return 1;
}

const char* FTPhelper::AcceptedPeerRefusal(FNetwork& socket, u32 from) const {
    if (expectedPeerIPv4 != 0 && from != expectedPeerIPv4) return "not the peer's address";
    if (!expectPeerUid) return nullptr;
    // Proven now, while the peer's socket is open: one that has sent its
    // data and closed already proves nothing and is refused.
    const LocalPeerOwner owner = ProveLocalPeer(socket.GetDescriptor());
    // An owner that cannot be found is refused like a wrong one.
    if (!owner.found || owner.uid != expectedPeerUid || IsOwnProcessSocket(owner))
        return "not a socket of the control connection's local user";
    return nullptr;
}

void FTPhelper::CloseData() {
    if (dataSocket) {
        // The counts live in the socket and waitSet holds its pointer, so both are dealt with
        // before the delete. With nothing open, a second call changes nothing.
        receivedTotal += dataSocket->GetBytesReceived();
        sentTotal += dataSocket->GetBytesSent();
        waitSet.Remove(dataSocket);
        delete dataSocket;
        dataSocket = nullptr;
    }
    delete listenSocket;
    listenSocket = nullptr;
}

void FTPhelper::ResetData() {
    peerIPv4 = localIPv4 = 0;
    peerPort = localPort = 0;
    CloseData();
}

void FtpFormatHostPort(u32 ipv4, u16 port, FString& out) {
    // The port is split into high and low byte: 5001 gives 19,137, since 19 * 256 + 137 = 5001.
    out.Format("(%d,%d,%d,%d,%d,%d)", static_cast<int>(ipv4 >> 24), static_cast<int>((ipv4 >> 16) & 0xff),
               static_cast<int>((ipv4 >> 8) & 0xff), static_cast<int>(ipv4 & 0xff), port >> 8, port & 0xff);
}

// The text must begin at the first number or a blank before it, and length must end before a
// closing bracket: the bracketed form written by FtpFormatHostPort is refused if passed whole.
i32 FtpParseHostPort(const char* text, u32 length, u32* ipv4, u16* port) {
    u32 fields[6];
    u32 pos = 0;
    for (u32 n = 0; n < 6; ++n) {
        // Each field: blanks, decimal digits, blanks, then a comma (or the
        // end after the sixth).
        while (pos < length && text[pos] == ' ') ++pos;
        u32 value = 0;
        u32 digits = 0;
        while (pos < length && text[pos] >= '0' && text[pos] <= '9') {
            // Growth stops once the value is above 255, so it never passes 2559 and a long run of
            // digits cannot wrap round to a valid field.
            if (value <= 255) value = value * 10 + static_cast<u32>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        while (pos < length && text[pos] == ' ') ++pos;
        if (digits == 0 || value > 255) return 0;
        fields[n] = value;
        if (n < 5) {
            if (pos >= length || text[pos] != ',') return 0;
            ++pos;
        } else if (pos < length && text[pos] != ',') {
            return 0;
        }
    }
    u32 address = fields[0] << 24 | fields[1] << 16 | fields[2] << 8 | fields[3];
    u32 number = fields[4] * 256 + fields[5];
    if (address == 0 || number == 0) return 0;
    *ipv4 = address;
    *port = static_cast<u16>(number);
    return 1;
}
