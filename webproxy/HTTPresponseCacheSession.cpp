// HTTPresponse::CacheSession: the pass-through of an upstream answer held by
// the download pipeline. The header is rebuilt from the session's status
// and fields at the request's HTTP version; the body comes from the
// session's current read step.

#include "service/upstream/ProtoClient.h"
#include "webproxy/HTTPresponse.h"

HTTPresponse::CacheSession::CacheSession(Cache::Session* session, HTTPgw* owner, u64 entity)
    : CacheSession(session, owner, entity, nullptr) {}

HTTPresponse::CacheSession::CacheSession(Cache::Session* session, HTTPgw* owner, u64 entity, u8* buffer)
    : HTTPresponse(owner, buffer, entity), m_session(session) {}

HTTPresponse::CacheSession::~CacheSession() = default;

i64 HTTPresponse::CacheSession::GetContentLength() {
    u64 length = m_session->responseFields.contentLength;
    return length == HttpHeaderFields::kAbsent ? -1 : static_cast<i64>(length);
}

bool HTTPresponse::CacheSession::IsEarlyEof() {
    // A client whose read failed is still open: its own state tells.
    const ProtoClient* client = m_session->client;
    return m_session->clientEndState == kEntityCut || (client != nullptr && client->GetEntityState() == kEntityCut);
}

i32 HTTPresponse::CacheSession::Read(const u8*& piece) {
    if (!m_headerDone) {
        u32 version = RequestVersion();
        m_headerText.Format("HTTP/%u.%u %u ", version >> 8, version & 0xFF,
                            static_cast<unsigned>(m_session->httpStatus));
        m_headerText.Append(m_session->statusText.Data(), m_session->statusText.Length());
        m_headerText.Append("\r\n", 2);
        m_session->responseFields.Write(m_headerText);
        m_headerText.Append(extraHeaders.Data(), extraHeaders.Length());
        extraHeaders.CutRight(extraHeaders.Length());
        m_headerText.Append("\r\n", 2);
        m_headerDone = true;
        if (hasEntity != 0 && m_session->NextReadWaitsForServerOnly()) {
            // The header is our own text: no read of the body touches it.
            m_ahead = Ahead::kPiece;
            try {
                m_aheadLength = m_session->Read(&m_aheadPiece);
            } catch (const FX_NetworkError& e) {
                // Thrown at the next call, after the header went out.
                m_aheadError = e;
                m_ahead = Ahead::kError;
            }
        }
        piece = m_headerText.Data();
        headerEnd = piece + m_headerText.Length();
        return static_cast<i32>(m_headerText.Length());
    }
    headerEnd = nullptr;
    if (m_ahead == Ahead::kPiece) {
        m_ahead = Ahead::kNone;
        piece = m_aheadPiece;
        return m_aheadLength;
    }
    if (m_ahead == Ahead::kError) {
        m_ahead = Ahead::kNone;
        throw FX_NetworkError(m_aheadError);
    }
    if (hasEntity == 0) return 0;
    // The session may write to the client itself only behind everything
    // the gateway has written: never between a piece and the gateway's
    // write of it.
    m_session->SetKernelSink(m_piecesWritten ? m_clientSocket : nullptr);
    const u8* data = nullptr;
    i32 n = m_session->Read(&data);
    piece = data;
    return n;
}

bool HTTPresponse::CacheSession::NextPieceReady() {
    bool ready = false;
    if (m_headerDone) ready = m_ahead != Ahead::kNone || hasEntity == 0 || m_session->NextReadServesHeld();
    m_piecesWritten = !ready;
    return ready;
}
