/*
 * Checks how a JSON request body is admitted and how answers leave through the write callback. The
 * body tests go through BodyOutcome, which runs ParseJsonBody with a counting query and folds a
 * returned response and a thrown exception into one result code, compared by address. The response
 * tests let a node build its value inside Respond and look at the pieces handed to the callback,
 * then at the request's current document, which must be null again afterwards. The last test
 * drives the stream adapter directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSchema.h"
#include "webapi/json/JsonBody.h"
#include "webapi/json/JsonResponse.h"
#include "webapi/result/WebApiException.h"

using namespace webapi_test;
namespace Result = WebApi::Result;

namespace {

// A query that records that it ran and what the document's root was.
struct RecordingQuery : WebApi::NodeJsonQuery {
    int calls = 0;
    bool object = false;
    WebApi::Response Query(const WebApi::JsonDocument& document) override {
        calls++;
        object = document.IsObject();
        return WebApi::Response{};
    }
};

// Yields the code of the response when the query ran, or that of the exception when parsing
// refused the body. param is written only on an exception, so it keeps the caller's value
// otherwise.
const WebApi::ResultCode* BodyOutcome(const std::string& body, const char* contentType, int* calls = nullptr,
                                  std::string* param = nullptr) {
    RecordingQuery query;
    const WebApi::ResultCode* result = nullptr;
    try {
        result = WebApi::ParseJsonBody(query, WebApi::RequestBody{body.data(), body.size()}, contentType).result;
    } catch (const WebApi::Exception& e) {
        result = e.Result();
        if (param) *param = e.Param(0);
    }
    if (calls) *calls = query.calls;
    return result;
}

// A node whose answer is an array of count strings of length bytes.
struct BigAnswer : WebApi::NodeJsonResult {
    int count;
    void WriteJson(WebApi::JsonValue& out) override {
        // Works only while Respond has a current document; outside of that CurrentJsonAllocator
        // throws, as a later test checks.
        auto& allocator = WebApi::CurrentJsonAllocator();
        out.SetArray();
        std::string item(98, 'x');
        for (int i = 0; i < count; ++i) out.PushBack(WebApi::JsonValue(item.c_str(), allocator), allocator);
    }
};

}  // namespace

// The match is on the exact lower-case media type: a leading space or parameters after a semicolon
// pass, and so does a missing or empty header, but a longer word such as jsonp does not.
TEST(JsonBody, ContentTypeVariants) {
    struct Case {
        const char* contentType;
        bool accepted;
    } cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=UTF-8", true},
        {" application/json", true},
        {nullptr, true},
        {"", true},
        {"Application/JSON", false},
        {"application/jsonp", false},
        {"text/plain", false},
        {"application/x-www-form-urlencoded", false},
    };
    for (const auto& c : cases) {
        int calls = 0;
        std::string param;
        auto* result = BodyOutcome("{}", c.contentType, &calls, &param);
        if (c.accepted) {
            EXPECT_EQ(result, &Result::Ok) << (c.contentType ? c.contentType : "(none)");
            EXPECT_EQ(calls, 1);
        } else {
            EXPECT_EQ(result, &Result::WrongInputType) << c.contentType;
            EXPECT_EQ(param, "JSON");
            // The refusal has to come before the query runs, so a wrong type has no effect on the
            // node.
            EXPECT_EQ(calls, 0);
        }
    }
}

TEST(JsonBody, OnlyOneObjectOrArrayParses) {
    struct Case {
        // A std::string rather than a C string, because one case carries a zero byte: cut at the
        // zero, its five bytes would read as "{}" and be accepted.
        std::string body;
        bool accepted;
    } cases[] = {
        {"{}", true},
        {" [1, {\"a\": [true]}] \n", true},
        {"{\"a\":1}", true},
        {"", false},
        {"   \t\n", false},
        {"{\"a\":1,}", false},  // trailing comma
        {"[1,2,]", false},
        {"{}{}", false},  // two objects
        {"{} x", false},
        {"\"text\"", false},
        {"42", false},
        {"null", false},
        {"{\"a\":", false},
        {std::string("{}\0{}", 5), false},  // a zero inside the body
        {std::string(200, '[') + std::string(200, ']'), false},  // nested past the limit
        {std::string(64, '[') + std::string(64, ']'), true},
        {std::string(65, '[') + std::string(65, ']'), false},
        {std::string(1000000, '['), false},  // deep and unfinished: no stack overflow
    };
    for (const auto& c : cases) {
        int calls = 0;
        auto* result = BodyOutcome(c.body, "application/json", &calls);
        std::string shown = c.body.substr(0, 40);
        EXPECT_EQ(result, c.accepted ? &Result::Ok : &Result::BadRequest) << "body \"" << shown << "\"";
        EXPECT_EQ(calls, c.accepted ? 1 : 0) << shown;
    }
    // Well-formed JSON that is four bytes over kMaxJsonBody, for the brackets and quotes, so only
    // its size can get it refused.
    std::string huge = "[\"" + std::string(WebApi::kMaxJsonBody, 'a') + "\"]";
    EXPECT_EQ(BodyOutcome(huge, nullptr), &Result::BadRequest);
}

TEST(JsonResponse, LargeAnswersArriveInFullBuffers) {
    BigAnswer node;
    node.count = 200;  // 200 * 101 bytes + brackets: about 20 KB
    Captured c;
    WebApi::Response response;
    response.write = CaptureWrite;
    response.arg = &c;
    WebApi::Respond(node, response);
    EXPECT_STREQ(response.contentType.CStr(), "application/json");
    // Two brackets, 200 items of 98 characters plus two quotes, and 199 commas make 20201 bytes:
    // two full pieces of 8192 and a last one of 3817.
    ASSERT_EQ(c.body.size(), 2u + 200 * 100 + 199);
    ASSERT_EQ(c.pieces.size(), 3u);
    EXPECT_EQ(c.pieces[0], 8192u);
    EXPECT_EQ(c.pieces[1], 8192u);
    EXPECT_EQ(c.pieces[2], c.body.size() - 16384);
    EXPECT_EQ(c.body.substr(0, 4), "[\"xx");
    EXPECT_EQ(WebApi::Request().jsonDocument, nullptr);
}

TEST(JsonResponse, CurrentDocumentIsResetWhenTheNodeThrows) {
    struct Throwing : WebApi::NodeJsonResult {
        void WriteJson(WebApi::JsonValue&) override { throw WebApi::Exception(Result::NotFound, ""); }
    } node;
    WebApi::Response response;
    EXPECT_THROW(WebApi::Respond(node, response), WebApi::Exception);
    // An exception from WriteJson must not leave the request pointing at a document that is gone.
    EXPECT_EQ(WebApi::Request().jsonDocument, nullptr);
    EXPECT_THROW(WebApi::CurrentJsonAllocator(), WebApi::Exception);
}

TEST(ResponseStream, WritesAreBufferedAndNestedWritesAreDropped) {
    struct Sink {
        std::string body;
        std::vector<size_t> handOvers;
        WebApi::Response::CMyStreamAdapter* stream = nullptr;
    } sink;
    WebApi::Response response;
    response.arg = &sink;
    response.write = [](void* arg, const void* data, u32 length) {
        auto* s = static_cast<Sink*>(arg);
        s->body.append(static_cast<const char*>(data), length);
        s->handOvers.push_back(length);
        // The nested write reports its byte as taken, yet no "!" may turn up in the body compared
        // at the end.
        EXPECT_EQ(s->stream->Write("!", 1), 1u);  // from inside the callback: dropped
    };
    std::string expected;
    {
        WebApi::Response::CMyStreamAdapter stream(response);
        // Must be set before the first hand-over, since the callback writes through this pointer.
        sink.stream = &stream;
        EXPECT_EQ(stream.Write("abc", 3), 3u);
        EXPECT_EQ(stream.Write("de", 2), 2u);
        EXPECT_EQ(sink.body, "");  // still in the buffer
        expected = "abcde";
        std::string big(150 * 1024, 'x');
        // The pattern repeats every 26 bytes, which does not divide 65536, so lost or swapped
        // pieces show in the comparison.
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(stream.Write(big.data(), static_cast<u32>(big.size())), big.size());
        expected += big;
    }  // the rest goes out with the adapter
    EXPECT_EQ(sink.body, expected);
    // Of 153605 bytes the first piece holds "abcde" and the start of the big block; 22533 are left
    // for the last.
    EXPECT_EQ(sink.handOvers, (std::vector<size_t>{64 * 1024, 64 * 1024, expected.size() - 128 * 1024}));
    EXPECT_NE(response.write, nullptr);
}
