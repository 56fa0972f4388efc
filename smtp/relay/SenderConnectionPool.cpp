#include "smtp/relay/SenderConnectionPool.h"

#include <openssl/ssl.h>

#include <cstring>
#include <ctime>

#include "core/strings/FString.h"
#include "core/sync/FMutex.h"
#include "net/tls/CSslConnection.h"

namespace {

// As many as the sender items that deliver at once under a steady load to
// one next hop (a new connection costs a connect, a greeting and an EHLO).
constexpr u32 kPoolSize = 32;
// Well below the idle time-outs of SMTP servers (minutes).
constexpr time_t kIdleSeconds = 10;

struct IdleConnection {
    FString_G key;
    CSslConnection* connection = nullptr;
    time_t since = 0;
    bool pipelining = false;
};

// Says goodbye to the next hop and closes. The reply is not awaited.
void Close(CSslConnection* connection) {
    if (connection == nullptr) return;
    if (connection->IsOpen() && connection->Write("QUIT\r\n", 6) == 6) connection->FlushWriteBuffer();
    delete connection;
}

class Pool {
public:
    Pool() {
        // The library's own clean-up at exit must come after this pool's.
        OPENSSL_init_ssl(0, nullptr);
    }
    ~Pool() { CloseAll(); }

    CSslConnection* Take(const char* key, bool* pipelining) {
        CSslConnection* expired[kPoolSize] = {};
        u32 expiredCount = 0;
        CSslConnection* found = nullptr;
        const time_t now = time(nullptr);
        m_lock.Lock();
        for (u32 i = 0; i < kPoolSize; ++i) {
            IdleConnection& slot = m_slots[i];
            if (slot.connection == nullptr) continue;
            if (now - slot.since > kIdleSeconds || now < slot.since) {
                expired[expiredCount++] = slot.connection;
                slot.connection = nullptr;
            } else if (found == nullptr && strcmp(slot.key.CStr(), key) == 0) {
                found = slot.connection;
                *pipelining = slot.pipelining;
                slot.connection = nullptr;
            }
        }
        m_lock.Unlock();
        for (u32 i = 0; i < expiredCount; ++i) Close(expired[i]);
        return found;
    }

    void Keep(const char* key, CSslConnection* connection, bool pipelining) {
        CSslConnection* dropped = nullptr;
        m_lock.Lock();
        IdleConnection* target = &m_slots[0];
        for (u32 i = 0; i < kPoolSize; ++i) {
            IdleConnection& slot = m_slots[i];
            if (slot.connection == nullptr) {
                target = &slot;
                break;
            }
            if (slot.since < target->since) target = &slot;
        }
        dropped = target->connection;
        target->key.AssignCStr(key);
        target->connection = connection;
        target->since = time(nullptr);
        target->pipelining = pipelining;
        m_lock.Unlock();
        Close(dropped);
    }

    void CloseAll() {
        CSslConnection* all[kPoolSize] = {};
        m_lock.Lock();
        for (u32 i = 0; i < kPoolSize; ++i) {
            all[i] = m_slots[i].connection;
            m_slots[i].connection = nullptr;
        }
        m_lock.Unlock();
        for (CSslConnection* connection : all) Close(connection);
    }

private:
    FMutex m_lock;
    IdleConnection m_slots[kPoolSize];
};

Pool& ThePool() {
    static Pool pool;
    return pool;
}

}  // namespace

CSslConnection* TakeIdleSenderConnection(const char* key, bool* pipelining) { return ThePool().Take(key, pipelining); }

void KeepIdleSenderConnection(const char* key, CSslConnection* connection, bool pipelining) {
    ThePool().Keep(key, connection, pipelining);
}

void CloseIdleSenderConnections() { ThePool().CloseAll(); }
