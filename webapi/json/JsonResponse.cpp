/*
 * Lets a node build its answer in a fresh document and then writes that document to the response.
 * The document is held in the request state meanwhile, so helpers get its allocator without having
 * it passed to them.
 */
#include "webapi/json/JsonResponse.h"

#include <rapidjson/writer.h>

#include "webapi/nodes/RequestState.h"
#include "webapi/result/WebApiException.h"

namespace WebApi {

namespace {

// Resets the current document when rendering ends, by return or throw.
class CurrentDocumentScope {
public:
    // Remembers the document that was current before, so a nested rendering gives the outer one
    // back.
    explicit CurrentDocumentScope(JsonDocument* document) : m_previous(Request().jsonDocument) {
        Request().jsonDocument = document;
    }
    ~CurrentDocumentScope() { Request().jsonDocument = m_previous; }
    CurrentDocumentScope(const CurrentDocumentScope&) = delete;
    CurrentDocumentScope& operator=(const CurrentDocumentScope&) = delete;

private:
    JsonDocument* m_previous;
};

}  // namespace

JsonAllocator& CurrentJsonAllocator() {
    if (Request().jsonDocument == nullptr) ThrowWebApiException();
    return Request().jsonDocument->GetAllocator();
}

void Respond(NodeJsonResult& node, Response& response) {
    JsonDocument document;
    {
        CurrentDocumentScope scope(&document);
        // The whole value is built before the content type is set or a character written, so a
        // node that throws has not caused a partial body here.
        node.WriteJson(document);
    }
    response.contentType.SetCStr("application/json");
    JsonOutputBuffer out(response);
    rapidjson::Writer<JsonOutputBuffer> writer(out);
    document.Accept(writer);
    out.Flush();
}

}  // namespace WebApi
