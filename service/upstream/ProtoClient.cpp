/*
 * Shared part of the upstream clients: copies a request's target and credentials into the object,
 * takes over a connected socket when given one, and clears the per-answer state between requests.
 */
#include "service/upstream/ProtoClient.h"

#include "codecs/digest/CMsgDigest.h"

// out is emptied before password is read, so the two must be different strings. An empty password
// leaves out empty instead of holding a hash of nothing.
void PasswordDigest(const FString& password, FString& out) {
    out.Empty();
    if (password.IsEmpty()) return;
    CMsgDigest digest;
    digest.Init(CMsgDigest::kSha256);
    digest.Update(password.Data(), password.Length());
    digest.Final();
    char hex[CMsgDigest::kMaxHexSize];
    out.SetCStr(digest.ToHex(hex));
}

ProtoClient::ProtoClient(u32 poolHash, const GatewayRequestInfo& request, ConnectionInfo* connection, bool scip)
    : m_connection(connection), m_poolHash(poolHash), m_protocol(request.protocol), m_port(request.port), m_scip(scip) {
    m_user.AssignFString(request.user);
    m_password.AssignFString(request.password);
    m_host.AssignFString(request.host);
    m_targetScope = request.targetScope;
    PasswordDigest(request.password, m_passwordDigest);
    m_headers.Clear();
}

ProtoClient::ProtoClient(u32 poolHash, const GatewayRequestInfo& request, ConnectionInfo* connection,
                         FNetwork& socket)
    : ProtoClient(poolHash, request, connection, false) {
    m_socket.MoveFrom(socket);
}

ProtoClient::~ProtoClient() { delete m_readBuffer; }

// Leaves m_entityDelimiter and m_doNotReuse as they are: a client once marked stays marked, and
// with both counts at 0 GetEntityBytesLeft returns 0 whatever the old delimiter.
void ProtoClient::Reset() {
    m_status = 0;
    m_statusMessage.Empty();
    m_headers.Clear();
    m_entityState = kEntityUnread;
    m_bytesDone = 0;
    m_contentLength = 0;
}

void ProtoClient::LogMaintenanceCheck(const char* protocol) {
    const bool anonymous = m_user.IsEmpty();
    m_baseLog.Log("ProtoClient-maintain: %s://%.*s@%.*s:%u", protocol,
                  anonymous ? 9 : static_cast<int>(m_user.Length()),
                  anonymous ? "anonymous" : reinterpret_cast<const char*>(m_user.Data()),
                  static_cast<int>(m_host.Length()), reinterpret_cast<const char*>(m_host.Data()),
                  static_cast<u32>(m_port));
}
