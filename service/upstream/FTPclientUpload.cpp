// FTPclient: uploads (STOR): the data goes out on the data connection; its
// close tells the server that the file is complete.

#include "service/upstream/FTPclient.h"

i32 FTPclient::WriteEntity(const void* buffer, u32 count) {
    if (count > 0) {
        bool sent = false;
        if (dataSocket) {
            try {
                sent = dataSocket->Write(buffer, count);
            } catch (const FX_NetworkError&) {
                sent = false;
            }
        }
        if (sent) {
            m_bytesDone += count;
            return static_cast<i32>(count);
        }
        // The server gave up the transfer: its reply says why.
        CloseData();
        u16 code = 0;
        if (m_finalReplyPending) {
            m_finalReplyPending = false;
            code = ReadReply();
        }
        m_log.Log("Received unexpected close on data-connection after %llu bytes, status %d",
                  static_cast<unsigned long long>(m_bytesDone), code);
        m_status = code;
        m_statusMessage.AssignFString(m_replyText);
        m_entityState = kEntityCut;
        return -1;
    }
    CloseData();
    u16 code = 0;
    if (m_finalReplyPending) {
        m_finalReplyPending = false;
        code = ReadReply();
    }
    m_log.Log("Upload finished after %lld bytes, status %d", static_cast<long long>(m_bytesDone), code);
    // The server's verdict on the stored file: a refusal after the data
    // (quota, disk full) is a failed upload, not a finished one.
    m_status = code;
    m_statusMessage.AssignFString(m_replyText);
    if (code >= 200 && code < 300) {
        m_entityState = kEntityDone;
        return 0;
    }
    m_entityState = kEntityCut;
    return -1;
}
