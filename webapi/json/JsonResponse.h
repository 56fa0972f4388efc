#pragma once
// Renders a node's JSON answer into a response: the node builds its value
// in a fresh document, which is written compactly through an 8192-byte
// buffer that is handed to the response's write callback whenever it fills.

#include "webapi/nodes/NodeInterfaces.h"

namespace WebApi {

// The writer's output stream: collects characters and hands every full
// buffer (and, on Flush, the rest) to the response.
class JsonOutputBuffer {
public:
    using Ch = char;
    static constexpr u32 kSize = 8192;

    explicit JsonOutputBuffer(Response& response) : m_response(response) {}
    void Put(char c) {
        if (m_used == kSize) Drain();
        m_buffer[m_used++] = c;
    }
    void Flush() { Drain(); }

private:
    void Drain() {
        m_response.Write(m_buffer, m_used);
        m_used = 0;
    }

    Response& m_response;
    char m_buffer[kSize];
    u32 m_used = 0;
};

// Makes a fresh document current, lets the node write its value, sets the
// content type "application/json" and writes the value into the response.
// The current document is reset also when the node throws.
void Respond(NodeJsonResult& node, Response& response);

// The allocator of the document being rendered; InternalError outside
// Respond.
JsonAllocator& CurrentJsonAllocator();

}  // namespace WebApi
