/*
 * Turns a request body into a JSON document and hands it to the node's query. The content type is
 * checked first, then size and zero bytes, and only then is the text parsed. During the parse the
 * reader's events pass through DepthLimitedHandler into the document, which can stop the parse at
 * any opening bracket.
 */
#include "webapi/json/JsonBody.h"

#include <cstring>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "webapi/result/WebApiException.h"

namespace WebApi {

namespace {

// Forwards the reader's events to the document and stops the parse when
// the nesting goes past kMaxJsonDepth.
class DepthLimitedHandler {
public:
    explicit DepthLimitedHandler(JsonDocument& document) : m_doc(document) {}

    bool Null() { return m_doc.Null(); }
    bool Bool(bool b) { return m_doc.Bool(b); }
    bool Int(int i) { return m_doc.Int(i); }
    bool Uint(unsigned u) { return m_doc.Uint(u); }
    bool Int64(int64_t i) { return m_doc.Int64(i); }
    bool Uint64(uint64_t u) { return m_doc.Uint64(u); }
    bool Double(double d) { return m_doc.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return m_doc.RawNumber(s, n, copy); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return m_doc.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return m_doc.Key(s, n, copy); }
    // Enter runs first: past the limit it returns false, the document does not see the event and
    // the reader ends with an error.
    bool StartObject() { return Enter() && m_doc.StartObject(); }
    bool EndObject(rapidjson::SizeType n) {
        // Closing gives the level back, so only nesting counts: [[],[]] reaches depth 2, not 3.
        m_depth--;
        return m_doc.EndObject(n);
    }
    bool StartArray() { return Enter() && m_doc.StartArray(); }
    bool EndArray(rapidjson::SizeType n) {
        m_depth--;
        return m_doc.EndArray(n);
    }

private:
    // Counts before comparing, so level 64 is accepted and level 65 refused.
    bool Enter() { return ++m_depth <= kMaxJsonDepth; }

    JsonDocument& m_doc;
    u32 m_depth = 0;
};

// The generator for Document::Populate, which takes over the parsed value only when the call
// returns true. Populate itself does not return that outcome, so it is kept in ok.
struct BodyParser {
    const void* data;
    u64 length;
    bool ok = false;

    bool operator()(JsonDocument& document) {
        rapidjson::MemoryStream stream(static_cast<const char*>(data), static_cast<size_t>(length));
        DepthLimitedHandler handler(document);
        rapidjson::Reader reader;
        ok = !reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler).IsError();
        return ok;
    }
};

// The first token of the content type: up to ";", blank or tab.
bool IsJsonContentType(const char* contentType) {
    // A missing type counts as JSON. Otherwise leading separators are skipped and the first token
    // is compared with its case: "application/json; charset=utf-8" has a first token of 16
    // characters and matches.
    if (contentType == nullptr) return true;
    const char* p = contentType;
    while (*p == ';' || *p == ' ' || *p == '\t')
        p++;
    size_t n = strcspn(p, "; \t");
    if (n == 0) return true;
    return n == 16 && memcmp(p, "application/json", 16) == 0;
}

}  // namespace

bool ParseJsonText(JsonDocument& document, const void* data, u64 length) {
    // Emptied first, so that the early returns below also leave no old content behind.
    document.SetNull();
    if (length > kMaxJsonBody) return false;
    // An embedded zero would end the text for the reader and hide what
    // follows it: such a body is refused as a whole.
    if (length > 0 && memchr(data, 0, static_cast<size_t>(length)) != nullptr) return false;
    // An empty body may come with a null pointer; the literal gives the stream a valid address,
    // and the parse then fails for lack of a value.
    BodyParser parser{length > 0 ? data : "", length};
    document.Populate(parser);
    // A lone value such as 5 parses but is refused too.
    if (!parser.ok || !(document.IsObject() || document.IsArray())) {
        document.SetNull();
        return false;
    }
    return true;
}

Response ParseJsonBody(NodeJsonQuery& query, const RequestBody& body, const char* contentType) {
    if (!IsJsonContentType(contentType)) throw Exception(Result::WrongInputType, "", "JSON");
    JsonDocument document;
    if (!ParseJsonText(document, body.data, body.length)) throw Exception(Result::BadRequest, "");
    return query.Query(document);
}

}  // namespace WebApi
