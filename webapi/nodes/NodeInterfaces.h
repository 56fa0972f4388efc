#pragma once
// The two JSON interfaces of a web API node, the raw markers that stand for
// "no such interface", the request body and the response record that every
// request operation fills.

#include "core/strings/FString.h"
#include "streams/stream/CMyStream.h"
#include "webapi/json/JsonTypes.h"
#include "webapi/result/ResultCode.h"

namespace WebApi {

// Bytes of a request body; not owned.
struct RequestBody {
    const void* data = nullptr;
    u64 length = 0;
};

// What a request operation answers. The HTTP layer sets the write callback
// (and sends status line and headers before the first body byte); a
// handler that returns a Response by value fills only the result.
struct Response {
    using WriteFn = void (*)(void* arg, const void* data, u32 length);

    const ResultCode* result = &Result::Ok;
    FString_G message;
    WriteFn write = nullptr;
    void* arg = nullptr;
    FString_G contentType;     // empty: "application/octet-stream"
    FString_G attachmentName;  // empty: none

    // Hands length bytes to the callback; nothing without one.
    void Write(const void* data, u32 length) {
        if (write != nullptr && length > 0) write(arg, data, length);
    }

    class CMyStreamAdapter;
};

// A stream whose writes go to a response's callback, for code that writes
// to a stream. The callback is cleared while it runs, so a write made from
// inside it is dropped. Reads give nothing; the other operations do
// nothing and report success. Unbuffered.
class Response::CMyStreamAdapter : public CMyStream {
public:
    explicit CMyStreamAdapter(Response& response) : CMyStream(0, 0, 0), m_response(response) {}
    u32 RawRead(void*, u32) override { return 0; }
    u32 RawWrite(const void* src, u32 count) override;
    bool RawSetEnd() override { return true; }
    bool RawSeek(i64, u64* newPos, u32) override {
        if (newPos) *newPos = 0;
        return true;
    }
    bool IsOpen() override { return true; }

private:
    Response& m_response;
};

// A node that takes a parsed JSON body.
class NodeJsonQuery {
public:
    virtual ~NodeJsonQuery() = default;
    virtual Response Query(const JsonDocument& document) = 0;
};

// A node that answers with JSON: puts its value into out, whose allocator is
// that of the current JSON document (CurrentJsonAllocator).
class NodeJsonResult {
public:
    virtual ~NodeJsonResult() = default;
    virtual void WriteJson(JsonValue& out) = 0;
};

// Markers for a node without a JSON query or result interface.
class NodeRawQuery {};
class NodeRawResult {};

}  // namespace WebApi
