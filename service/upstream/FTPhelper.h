#pragma once
// FTPhelper: the data connection of one FTP control connection, shared by the
// upstream FTP client (data towards the server) and the FTP gateway (data
// towards its client). A data connection is either made by connecting to a
// peer address (connectMode 1: the peer sent a PASV answer or a PORT
// command) or accepted on a listener of our own (connectMode 0).
//
// Accepted connections come from the network: a listener takes only a
// connection from expectedPeerIPv4 when that is set, so that nobody else can
// slip into a transfer by connecting to the listener first. A peer on this
// host shares its address with every local user: with expectedPeerUid set,
// only a connection whose owner the kernel proves to be that user is taken.

#include "core/winport/WinTypes.h"
#include "net/socket/FNetwork.h"
#include "net/socket/FNetworkSet.h"
#include "streams/ffile/FLogInterface.h"

class FTPhelper {
public:
    static constexpr u32 kDefaultAcceptTimeout = 60000;

    FTPhelper();
    // Closes the data connection and the listener.
    virtual ~FTPhelper();
    FTPhelper(const FTPhelper&) = delete;
    FTPhelper& operator=(const FTPhelper&) = delete;

    // Opens the data connection: 1 when one is open (an open one is kept).
    // With paired set and a paired gateway, the gateway opens both of its
    // connections instead (OpenDataConnections); the pairing is used once.
    // connectMode 1 connects to peerIPv4:peerPort from localIPv4:localPort
    // (0: any) and returns 0 on failure (addresses reset); connectMode 0
    // accepts on listenSocket within acceptTimeout, refusing connections
    // from other hosts than expectedPeerIPv4 (when set) and, with
    // expectedPeerUid set, of any other user than it, and throws
    // FX_NetworkError when none came.
    i32 OpenData(bool paired);
    // Adds the data socket's byte counts to the totals and closes it (out of
    // the wait set); closes the listener.
    void CloseData();
    // Peer and local addresses and ports to 0, then CloseData.
    void ResetData();

    // The FTP gateway opens the data connections on both of its sides here
    // when a paired upstream client needs its own (transparent mode 2).
    // 1 when both are open. The base has nothing to pair with: 0.
    virtual i32 OpenDataConnections() { return 0; }

    FLogInterface helperLog{"FTPhelper", "gw"};
    // The owner's control socket (added by the owner) and the data socket
    // while one is open.
    FNetworkSet waitSet;
    u32 connectMode = 0;  // 1 connect to peerIPv4:peerPort, 0 accept on listenSocket
    FTPhelper* pairedGateway = nullptr;  // not owned; cleared when used
    FNetwork* dataSocket = nullptr;      // owned
    FNetwork* listenSocket = nullptr;    // owned
    u32 peerIPv4 = 0;   // host order
    u32 localIPv4 = 0;  // host order, 0 = any
    u16 peerPort = 0;
    u16 localPort = 0;
    u64 receivedTotal = 0;  // bytes of the data connections closed so far
    u64 sentTotal = 0;
    // Only a connection from this host is accepted on the listener (host
    // order; 0 = any).
    u32 expectedPeerIPv4 = 0;
    // With a value, only a connection of a socket of that local user is
    // accepted (none of this process's own).
    bool expectPeerUid = false;
    u32 expectedPeerUid = 0;
    // ms a data connection may take to open (the accept, or the connect).
    u32 acceptTimeout = kDefaultAcceptTimeout;

private:
    // Why the connection accepted from from (host order) is not the
    // expected peer's; nullptr when it is.
    const char* AcceptedPeerRefusal(FNetwork& socket, u32 from) const;
};

// "a.b.c.d" of an address (host order) into out (replaced).
void FtpDottedAddress(u32 ipv4, FString& out);
// "(h1,h2,h3,h4,p1,p2)" of address (host order, most significant byte
// first) and port into out (replaced).
void FtpFormatHostPort(u32 ipv4, u16 port, FString& out);
// Parses "h1,h2,h3,h4,p1,p2" (decimal fields; more than six are ignored):
// 1 with ipv4 and port set when six fields are there, none above 255, and
// neither the address nor the port is 0; else 0 and the outputs unchanged.
i32 FtpParseHostPort(const char* text, u32 length, u32* ipv4, u16* port);
