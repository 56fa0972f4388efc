// Parses web API request bodies from clients on the network: untrusted
// input. Bodies are capped at kMaxJsonBody bytes and nesting at
// kMaxJsonDepth levels, and the parser runs iteratively, so no body can
// exhaust the stack.
#pragma once

#include "webapi/nodes/NodeInterfaces.h"

namespace WebApi {

constexpr u64 kMaxJsonBody = 4u << 20;
constexpr u32 kMaxJsonDepth = 64;

// Checks the content type, parses the body and hands the document to the
// query; returns what the query returns. A content type whose first token
// (tokens end at ";", blank or tab) is not exactly "application/json"
// throws WrongInputType with the parameter "JSON"; a missing or empty one
// is accepted. A body that is not one JSON object or array (nothing but
// white space around it), is too large or nests too deeply throws
// BadRequest. The document is freed when the query returns or throws.
Response ParseJsonBody(NodeJsonQuery& query, const RequestBody& body, const char* contentType);

// Parses text into document under the same rules; false when it does not
// parse (the document is then left empty).
bool ParseJsonText(JsonDocument& document, const void* data, u64 length);

}  // namespace WebApi
