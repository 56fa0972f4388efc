#pragma once
// CWriteStreamFNetwork: a byte stream over a connected socket, for writing
// a message to a peer through the stream's write buffer. Reads go to the
// socket; setting the end does nothing; seeking reports position 0. The
// socket is not owned. Network errors are FX_MediaError exceptions of the
// socket and propagate to the caller.

#include "core/winport/WinTypes.h"
#include "streams/stream/CMyStream.h"

class FNetwork;

class CWriteStreamFNetwork : public CMyStream {
public:
    // A write buffer of bufferSize bytes over socket.
    CWriteStreamFNetwork(FNetwork* socket, u32 bufferSize);
    ~CWriteStreamFNetwork() override;

    u32 RawRead(void* dst, u32 count) override;
    // Writes all bytes through the socket; reports the full count.
    u32 RawWrite(const void* src, u32 count) override;
    bool RawSetEnd() override { return true; }
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override;
    bool IsOpen() override { return m_socket != nullptr; }

private:
    FNetwork* m_socket;
};
