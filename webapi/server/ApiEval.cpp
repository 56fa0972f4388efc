// One "/api" request against the node tree: the path walk, the method
// dispatch, the error answer and the writing of the answer.

#include <string.h>

#include "core/errors/FX_Exceptions.h"
#include "core/errors/FX_NetworkError.h"
#include "webapi/json/JsonResponse.h"
#include "webapi/nodes/ChangeRight.h"
#include "webapi/nodes/NodeHandler.h"
#include "webapi/nodes/RequestState.h"
#include "webapi/result/WebApiException.h"
#include "webapi/server/VigiloxAPIServer.h"

namespace {

// The error answer: {"msg": the row's identifier, "params": the non-empty
// parameters in order}.
class RenderException : public WebApi::NodeDynamic_JsonResult {
public:
    // Serves refusals and also the remark of a successful POST; the constructor checks nothing, so
    // it is for the caller to pass an exception whose result has an identifier.
    explicit RenderException(const WebApi::Exception& exception) : m_exception(exception) {}
    void WriteJson(WebApi::JsonValue& out) override {
        WebApi::JsonAllocator& allocator = WebApi::CurrentJsonAllocator();
        out.SetObject();
        WebApi::JsonValue msg;
        msg.SetString(WebApi::ResultIdentifier(m_exception.Result()), allocator);
        out.AddMember("msg", msg, allocator);
        WebApi::JsonValue params(rapidjson::kArrayType);
        for (const CMyStringListT::Node* p = m_exception.Params().head; p != nullptr; p = p->next) {
            // Skipped parameters leave no gap: "a", "" and "b" come out as ["a","b"], so a client
            // cannot tell from the position which one was empty.
            if (p->Text()[0] == 0) continue;
            WebApi::JsonValue item;
            item.SetString(p->Text(), static_cast<rapidjson::SizeType>(strlen(p->Text())), allocator);
            // PushBack moves the value and leaves item null, which is why each pass declares a new
            // one. AddMember treats msg and params the same way.
            params.PushBack(item, allocator);
        }
        out.AddMember("params", params, allocator);
    }

private:
    // Held by value, so the renderer stays valid when it is built from a temporary, as the POST
    // remark in evalRequest does.
    WebApi::Exception m_exception;
};

}  // namespace

void VigiloxAPIServer::evalRequest(Request& request, finishRequest_context& context) {
    context.request = &request;
    context.response.write = WriteBody;
    // The response points back at its own context, so the context must stay where it is until
    // finishRequest has run.
    context.response.arg = &context;
    try {
        // The path after "/api", decoded, without its query, split at "/"
        // with empty pieces skipped.
        FString_G path;
        // Drops the four characters of "/api": "/api/info/login" leaves "/info/login", and a bare
        // "/api" leaves an empty path, which stands for the root node.
        if (request.path.Length() > 4) path.Assign(request.path.Data() + 4, request.path.Length() - 4);
        path.UrlDecode();
        const u32 query = path.FindChar(0, '?');
        // CutRight takes the number of characters to drop: "/info?x=1" has length 9 and its "?" at
        // 5, so 4 go and "/info" stays.
        if (query != FString::kNotFound) path.CutRight(path.Length() - query);

        WebApi::Node* node = &m_root;
        WebApi::Node* parent = nullptr;
        FString_G piece;  // the last piece found, or the missing one
        bool found = true;
        // text walks inside path's own buffer, so path must not change during the loop. For
        // "/info/login" the leading slash gives a piece of length 0 and is stepped over; the walk
        // ends with node at "login", parent at "info" and piece "login".
        const char* text = path.CStr();
        while (*text != 0) {
            const char* end = strchr(text, '/');
            const size_t length = end != nullptr ? static_cast<size_t>(end - text) : strlen(text);
            if (length != 0) {
                piece.Assign(text, static_cast<u32>(length));
                WebApi::Node* child = node->FindChild(piece.CStr());
                // Set before the null test, so that a missing last piece still leaves the node
                // that PUT and DELETE have to ask. It stays null only when the path has no pieces.
                parent = node;
                if (child == nullptr) {
                    found = false;
                    // Only the last piece may be missing (the name a PUT
                    // creates, a DELETE removes): "a/b" never reaches "a".
                    const char* rest = text + length;
                    // Trailing slashes do not count as a further piece: "new//" is still a missing
                    // last piece, while "new/x" is refused.
                    rest += strspn(rest, "/");
                    if (*rest != 0)
                        throw WebApi::Exception(WebApi::Result::NotFound, WebApi::Result::NotFound.text, piece.CStr());
                    break;
                }
                node = child;
            }
            text += length;
            if (*text == '/') ++text;
        }

        WebApi::RequestBody body;
        body.data = request.body.Data();
        body.length = request.body.Length();
        const char* contentType = request.contentType.CStr();
        switch (request.method) {
            case kGet:
                if (!found) throw WebApi::Exception(WebApi::Result::NotFound, WebApi::Result::NotFound.text, piece.CStr());
                {
                    // The read scope lasts just for the Get call; the block around it ends it
                    // before the switch is left.
                    WebApi::ConfigReadScope read;
                    node->Get(context.response);
                }
                break;
            case kPost:
                if (!found) throw WebApi::Exception(WebApi::Result::NotFound, WebApi::Result::NotFound.text, piece.CStr());
                {
                    WebApi::Response answer = node->Post(body, contentType);
                    // Of the returned answer only the result and the message are used. A null
                    // result is let through here and becomes InternalError when the header is
                    // written.
                    context.response.result = answer.result;
                    // A success with a remark (cluster members that did not
                    // take a configuration) carries it as the answer's
                    // parameter.
                    if (!answer.message.IsEmpty() && answer.result != nullptr) {
                        // The remark has the shape of an error answer but keeps the success
                        // result. Without a message the body stays empty and the answer goes out
                        // with Content-Length 0.
                        RenderException remark(
                            WebApi::Exception(*answer.result, answer.result->text, answer.message.CStr()));
                        WebApi::Respond(remark, context.response);
                    }
                }
                break;
            case kPut:
                // A read account is refused for its rights first, whatever
                // the path: what exists is no business of a change it may
                // not make.
                if (found) WebApi::RequireChangeRight();
                if (found)
                    throw WebApi::Exception(WebApi::Result::ObjectAlreadyExists, WebApi::Result::ObjectAlreadyExists.text,
                                            piece.CStr());
                // Here found is false, which the walk sets only after parent, so parent cannot be
                // null. An empty path counts as found and was refused above.
                context.response.result = parent->Put(piece.CStr(), body, contentType).result;
                break;
            case kDelete:
                // A null parent means the path was empty: the root has no parent to remove it. A
                // missing last piece is not checked here but left to the parent's Delete.
                if (parent == nullptr) throw WebApi::Exception(WebApi::Result::NotFound, WebApi::Result::NotFound.text, "");
                context.response.result = parent->Delete(piece.CStr()).result;
                break;
            default:
                throw WebApi::Exception(WebApi::Result::MethodNotAllowed, WebApi::Result::MethodNotAllowed.text);
        }
    } catch (const WebApi::Exception& e) {
        RenderError(context, e);
    } catch (const FX_NoMem&) {
        // These exceptions carry no result code, so the client learns only that the request failed
        // internally. Types not listed here pass on to the caller, which then does not reach
        // finishRequest.
        RenderInternalError(context);
    } catch (const FX_ObjectCreate&) {
        RenderInternalError(context);
    } catch (const FX_StringTokenizer&) {
        RenderInternalError(context);
    } catch (const FX_MediaError&) {
        // Also a failed remote-manager exchange of a node; the client's own
        // connection is only written after this.
        RenderInternalError(context);
    }
}

void VigiloxAPIServer::RenderInternalError(finishRequest_context& context) {
    RenderError(context, WebApi::Exception(WebApi::Result::InternalError, WebApi::Result::InternalError.text));
}

void VigiloxAPIServer::RenderError(finishRequest_context& context, const WebApi::Exception& exception) {
    // What a failed operation wrote so far never reaches the client.
    context.body.Empty();
    // A type, file name or header set by the failed operation would otherwise be sent along with
    // the error body.
    context.response.contentType.Empty();
    context.response.attachmentName.Empty();
    context.response.extraHeaders.Empty();
    const WebApi::ResultCode* result = exception.Result();
    if (result == nullptr || result == &WebApi::Result::Not_a_value) result = &WebApi::Result::InternalError;
    context.response.result = result;
    // Set again because AnswerError comes here with a fresh context that evalRequest never
    // prepared.
    context.response.write = WriteBody;
    context.response.arg = &context;
    RenderException node(exception);
    WebApi::Respond(node, context.response);
}

// May be called many times for one answer. Nothing is sent from here, which is what lets
// RenderError still throw away a half-written body.
void VigiloxAPIServer::WriteBody(void* argument, const void* data, u32 length) {
    finishRequest_context& context = *static_cast<finishRequest_context*>(argument);
    context.body.Append(data, length);
}

void VigiloxAPIServer::WriteResponseHeader(FString& out, const WebApi::Response& response, const char* cookie,
                                           bool chunked) {
    const WebApi::ResultCode* result = response.result != nullptr ? response.result : &WebApi::Result::InternalError;
    if (result == &WebApi::Result::Not_a_value) result = &WebApi::Result::InternalError;
    out.AppendFormat("HTTP/1.1 %u %s\r\n", static_cast<unsigned>(result->code), result->text);
    out.AppendCString("Pragma: no-cache\r\nCache-Control: no-cache, no-store\r\n");
    // The session cookie is never readable by scripts, never sent in clear
    // text and never sent along with another site's request.
    if (cookie != nullptr) out.AppendFormat("Set-Cookie: %s; Path=/; HttpOnly; Secure; SameSite=Strict\r\n", cookie);
    if (chunked) {
        out.AppendCString("Transfer-Encoding: chunked\r\n");
        WebApi::Response& r = const_cast<WebApi::Response&>(response);
        out.AppendFormat("Content-Type: %s\r\n", r.contentType.IsEmpty() ? "application/octet-stream" : r.contentType.CStr());
        if (!r.attachmentName.IsEmpty())
            out.AppendFormat("Content-Disposition: attachment; filename=\"%s\"\r\n", r.attachmentName.CStr());
        // Appended as it stands, so each extra header must bring its own line end; the empty line
        // that closes the header follows directly.
        out.Append(r.extraHeaders.Data(), r.extraHeaders.Length());
    } else {
        out.AppendCString("Content-Length: 0\r\n");
    }
    out.AppendCString("\r\n");
}

void VigiloxAPIServer::WriteChunk(FString& out, const void* data, u32 length) {
    // The size is in hexadecimal: 1000 bytes are announced as "3e8". The length must not be 0,
    // since a chunk of size 0 ends the body.
    out.AppendFormat("%x\r\n", length);
    out.Append(data, length);
    out.AppendCString("\r\n");
}

void VigiloxAPIServer::finishRequest(finishRequest_context& context) {
    FString_G answer;
    const u32 length = context.body.Length();
    WriteResponseHeader(answer, context.response, context.cookie, length != 0);
    if (length != 0) {
        static constexpr u32 kChunk = WebApi::JsonOutputBuffer::kSize;
        // The last chunk takes what is left: a body of two and a half times kChunk gives two full
        // chunks and one half.
        for (u32 at = 0; at < length; at += kChunk)
            WriteChunk(answer, context.body.Data() + at, length - at < kChunk ? length - at : kChunk);
        answer.AppendCString("0\r\n\r\n");
    }
    context.body.Empty();
    const ClientOutput& output = context.request->output;
    // The whole answer goes out in one call. Under handleSessionRequest this only collects it, and
    // the client is written to after the locks are released.
    if (output.write != nullptr) output.write(output.arg, answer.Data(), answer.Length());
}

void VigiloxAPIServer::AnswerError(Request& request, const WebApi::Exception& exception) {
    finishRequest_context context;
    context.request = &request;
    RenderError(context, exception);
    finishRequest(context);
}

void VigiloxAPIServer::AnswerEmpty(Request& request, const WebApi::ResultCode& result, const char* cookie) {
    finishRequest_context context;
    context.request = &request;
    // Only the address is kept, so the result code must outlive the call. With no body written, no
    // write function is needed.
    context.response.result = &result;
    context.cookie = cookie;
    finishRequest(context);
}
