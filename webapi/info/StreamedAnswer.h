#pragma once
// Streams what a remote-manager transfer writes into a response: the
// content type and attachment name are set, the transfer writes through a
// 64 KiB adapter, and a failed transfer drops what is still buffered and
// throws the node's error, so a failure before the first 64 KiB answers
// with that error instead of a cut body. The transfer (a log, a report, a
// support archive can take long) runs without the web API server lock
// (ServerLockGap): it writes only into this request's response.

#include "webapi/nodes/NodeInterfaces.h"
#include "webapi/result/ResultCode.h"
#include "webapi/server/ServerLockGap.h"

class CMyStream;

namespace ConfModel::detail {

// transfer(stream) runs the request; false means it failed. On failure
// throws failure with parameter (may be null).
template <class Transfer>
void StreamAnswer(WebApi::Response& response, const char* contentType, const char* attachmentName,
                  const WebApi::ResultCode& failure, const char* parameter, Transfer&& transfer);

// The non-template part: throws failure with parameter.
[[noreturn]] void ThrowTransferFailed(const WebApi::ResultCode& failure, const char* parameter);

template <class Transfer>
void StreamAnswer(WebApi::Response& response, const char* contentType, const char* attachmentName,
                  const WebApi::ResultCode& failure, const char* parameter, Transfer&& transfer) {
    response.contentType.SetCStr(contentType);
    if (attachmentName != nullptr) response.attachmentName.SetCStr(attachmentName);
    WebApi::Response::CMyStreamAdapter stream(response);
    bool done = false;
    {
        WebApi::ServerLockGap gap;
        done = transfer(static_cast<CMyStream*>(&stream));
    }
    if (!done) {
        stream.Discard();
        ThrowTransferFailed(failure, parameter);
    }
}

}  // namespace ConfModel::detail
