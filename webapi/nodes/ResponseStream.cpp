/*
 * Collects an answer's bytes in one heap buffer and hands them to the response's write callback
 * when the buffer is full and once more at destruction. The callback pointer is also the switch:
 * while it is null, RawWrite reports the bytes as written but drops them.
 */
#include <stdlib.h>
#include <string.h>

#include "core/errors/FX_Exceptions.h"
#include "webapi/nodes/NodeInterfaces.h"

namespace WebApi {

Response::CMyStreamAdapter::CMyStreamAdapter(Response& response)
    : CMyStream(0, 0, 0), m_response(response), m_buffer(static_cast<char*>(malloc(kBufferSize))) {
    if (m_buffer == nullptr) throw FX_NoMem();
}

Response::CMyStreamAdapter::~CMyStreamAdapter() {
    try {
        Drain();
    } catch (...) {
        // The answer is cut short; a destructor must not throw.
    }
    free(m_buffer);
}

u32 Response::CMyStreamAdapter::RawWrite(const void* src, u32 count) {
    // A write from inside the callback finds it cleared: dropped.
    if (m_response.write == nullptr) return count;
    const char* in = static_cast<const char*>(src);
    u32 rest = count;
    while (rest > 0) {
        if (m_used == kBufferSize) {
            Drain();
            if (m_response.write == nullptr) return count;
        }
        // At least 1 here, because a full buffer was drained above; so each round copies something
        // and the loop ends.
        const u32 room = kBufferSize - m_used;
        const u32 take = rest < room ? rest : room;
        memcpy(m_buffer + m_used, in, take);
        m_used += take;
        in += take;
        rest -= take;
    }
    return count;
}

void Response::CMyStreamAdapter::Drain() {
    Response::WriteFn write = m_response.write;
    const u32 used = m_used;
    // Emptied before the callback runs, so that a throw does not leave the same bytes for the
    // destructor to send again.
    m_used = 0;
    if (write == nullptr || used == 0) return;
    // Restored also when the callback throws.
    struct Restore {
        Response& response;
        Response::WriteFn write;
        ~Restore() { response.write = write; }
    } restore{m_response, write};
    m_response.write = nullptr;
    write(m_response.arg, m_buffer, used);
}

}  // namespace WebApi
