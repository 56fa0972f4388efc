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
    // Further header lines of a body answer, each ended by CR LF (a page
    // that the browser shows, with its own security policy).
    FString_G extraHeaders;

    // Hands length bytes to the callback; nothing without one.
    void Write(const void* data, u32 length) {
        if (write != nullptr && length > 0) write(arg, data, length);
    }

    class CMyStreamAdapter;
};

// A write-only stream bound to a response, for code that writes to a
// stream (remote-manager transfers). Writes collect in a 64 KiB buffer that
// is handed to the response's callback when full and when the adapter is
// destroyed. The callback is cleared while it runs, so a write made from
// inside it is dropped instead of recursing. Reads give nothing; the other
// operations do nothing and report success.
class Response::CMyStreamAdapter : public CMyStream {
public:
    static constexpr u32 kBufferSize = 64 * 1024;

    explicit CMyStreamAdapter(Response& response);
    ~CMyStreamAdapter() override;
    u32 RawRead(void*, u32) override { return 0; }
    u32 RawWrite(const void* src, u32 count) override;
    bool RawSetEnd() override { return true; }
    bool RawSeek(i64, u64* newPos, u32) override {
        if (newPos) *newPos = 0;
        return true;
    }
    bool IsOpen() override { return true; }
    // Hands the buffered bytes to the callback now.
    void Drain();
    // Drops the buffered bytes (a transfer that failed before its answer
    // was committed).
    void Discard() { m_used = 0; }

private:
    Response& m_response;
    char* m_buffer;
    u32 m_used = 0;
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
