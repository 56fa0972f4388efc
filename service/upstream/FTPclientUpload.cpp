// FTPclient: uploads (STOR): the data goes out on the data connection; its
// close tells the server that the file is complete.

#include "service/upstream/FTPclient.h"

u16 FTPclient::ReadFinalReply() {
    if (!m_finalReplyPending) return m_replyCode;
    m_finalReplyPending = false;
    try {
        return ReadReply();
    } catch (const FX_NetworkError& error) {
        // Without its reply the upload's fate is unknown: a failure, and the
        // connection is not used again.
        m_log.Log("No reply after the upload: %s", error.GetText() ? error.GetText() : "");
        m_doNotReuse = true;
        m_replyText.Empty();
        return 0;
    }
}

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
        u16 code = ReadFinalReply();
        m_log.Log("Received unexpected close on data-connection after %llu bytes, status %d",
                  static_cast<unsigned long long>(m_bytesDone), code);
        m_status = code;
        m_statusMessage.AssignFString(m_replyText);
        m_entityState = kEntityCut;
        return -1;
    }
    CloseData();
    u16 code = ReadFinalReply();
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
