#include "service/upstream/ProtoGW.h"

#include "core/containers/BlockPool.h"
#include "core/errors/FX_Exceptions.h"
#include "net/client/ClientActivityWait.h"
#include "service/listen/AcceptedSession.h"
#include "service/listen/SocketHandler.h"

namespace {

// About as many idle relay buffers as a busy service has workers stay warm.
constexpr u32 kIdleRelayBuffers = 128;

// Never destroyed: a gateway may give its buffer back during the process end.
BlockPool& RelayBuffers() {
    static BlockPool* pool = new BlockPool(kIdleRelayBuffers);
    return *pool;
}

}  // namespace

ProtoGW::ProtoGW(connection* owner, u8 webApi)
    : session(owner), requestLog(owner != nullptr ? owner->connectionInfo : nullptr, webApi) {
    buffer = TakeBlock(RelayBuffers(), kBufferSize);
}

ProtoGW::~ProtoGW() { RelayBuffers().Give(buffer, kBufferSize); }

u8* ProtoGW::TakeBlock(BlockPool& pool, u32 size) {
    u8* block = pool.Take(size);
    if (block == nullptr) throw FX_NoMem();
    return block;
}

void ProtoGW::TakeBuffers() {
    if (buffer == nullptr) buffer = TakeBlock(RelayBuffers(), kBufferSize);
}

void ProtoGW::ReleaseBuffers() {
    RelayBuffers().Give(buffer, kBufferSize);
    buffer = nullptr;
}

ConnectionInfo* ProtoGW::GetConnectionInfo() const { return session != nullptr ? session->connectionInfo : nullptr; }

const FSockAddr* ProtoGW::GetClientAddress() {
    ConnectionInfo* info = GetConnectionInfo();
    return info != nullptr && !info->clientAddress.IsEmpty() ? &info->clientAddress : nullptr;
}

void ProtoGW::SetServerAddress(const FSockAddr& server) {
    if (ConnectionInfo* info = GetConnectionInfo()) info->SetServerAddress(server);
}

ProtoGW::connection::connection(AcceptedSession* owned, ConnectionInfo* info, const char* prefix)
    : holder(owned), clientSocket(&owned->socket), connectionInfo(info) {
    name.Format("%s_%u", prefix, static_cast<unsigned>(clientSocket->GetLocal().GetPort()));
}

ProtoGW::connection::~connection() {
    delete m_waitSet;
    ReleaseSession(holder);
    delete holder;
}

void ProtoGW::connection::ReleaseSession(AcceptedSession* holder) {
    if (holder == nullptr) return;
    if (holder->clientRecord != nullptr) {
        if (SocketHandler* handler = SocketHandler::Get()) handler->PostSessionExit(holder->clientRecord);
        holder->clientRecord = nullptr;
    }
    // Places are given back while the descriptor is still open: a pool
    // shuts down the sockets of places that give way, and a closed number
    // may be reused at once.
    if (holder->release != nullptr) {
        holder->release(holder);
        holder->release = nullptr;
    }
    holder->GiveConnectionPlaces();
    try {
        holder->socket.Close();
    } catch (const FX_NetworkError&) {
        // The descriptor is gone all the same; nothing is left to do.
    }
}

void ProtoGW::connection::WaitForClientActivity(FNetwork* server, bool closeMode, CZvLogFile* log) {
    if (m_waitSet == nullptr) m_waitSet = new ClientActivityWait(clientSocket, nullptr);
    m_waitSet->WaitForClientActivity(server, closeMode, log);
}
